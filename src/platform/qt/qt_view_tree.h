#pragma once

// Shared by the two halves of the Qt window system (qt_views.cpp, qt_panel.cpp); nothing else
// includes it.
#include <memory>
#include <string>
#include <vector>

#include "platform/views.h"

class QWidget;

namespace mv::desktop::detail {

// What a panel tells its content view: the height it lays the content out in.
class ContentHost {
 public:
  virtual ~ContentHost() = default;
  virtual double contentHeight() const = 0;
};

std::shared_ptr<View> makeView(Rect frame);
std::shared_ptr<Label> makeLabel(std::string text);
std::shared_ptr<VisualEffectView> makeVisualEffectView(Rect frame);

// Makes the view the content of a panel: its widget goes into `panelWidget`, laid out in the
// host's height. False for a view this window system did not make.
bool attachContent(View& view, QWidget* panelWidget, const ContentHost* host);
// Takes the content view out of its panel again.
void detachContent(View& view);
// The corner radius the view's layer clips to (0 without a layer).
double contentCornerRadius(const View& view);
// The texts of the labels in the view's tree, the view itself included, depth first.
std::vector<std::string> labelTexts(const View& view);
// Said by a view whose widget is `widget` when a label's text or the tree below it changed:
// the panel whose window holds that widget, if any, names itself anew.
void panelContentChanged(QWidget* widget);

}  // namespace mv::desktop::detail
