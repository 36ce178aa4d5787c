// Views and labels of the Qt window system: plain widgets in a tree mirroring the core's
// subviews. The core's frames (origin bottom-left of the superview, y up) become Qt geometry
// (origin top-left, y down) in one function, applyGeometry(). Assistive technology (AT-SPI
// through Qt's bridge) sees each view as the role its identifier or its mouse target makes it.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFontMetricsF>
#include <QHideEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyleHints>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <functional>

#include "overlays/view_identifiers.h"
#include "platform/qt/qt_click_counter.h"
#include "platform/qt/qt_color.h"
#include "platform/qt/qt_view_tree.h"
#include "platform/qt/qt_views.h"

namespace mv::desktop {

namespace {

class QtView;

// Tells assistive technology that something about `widget` changed; nothing while none listens.
void tellAssistiveTechnology(QWidget* widget, QAccessible::Event type) {
  if (!widget || !QAccessible::isActive()) return;
  QAccessibleEvent event(widget, type);
  QAccessible::updateAccessibility(&event);
}

QAccessibleInterface* accessibleForView(const QString& className, QObject* object);
QAccessible::Role roleOf(const QtView& view);

// The material behind a panel's content: a dark, slightly translucent fill lit from the top,
// with a hairline edge so the panel stays distinct on a dark desktop.
void paintMaterial(QPainter& p, const QRectF& r, double radius) {
  QPainterPath shape;
  shape.addRoundedRect(r, radius, radius);
  p.fillPath(shape, QColor(24, 24, 27, 230));
  QLinearGradient sheen(r.topLeft(), r.bottomLeft());
  sheen.setColorAt(0, QColor(255, 255, 255, 18));
  sheen.setColorAt(0.5, QColor(255, 255, 255, 0));
  p.fillPath(shape, sheen);
  QPainterPath edge;
  const QRectF inner = r.adjusted(0.5, 0.5, -0.5, -0.5);
  edge.addRoundedRect(inner, std::max(0.0, radius - 0.5), std::max(0.0, radius - 0.5));
  p.setPen(QPen(QColor(255, 255, 255, 30), 1));
  p.drawPath(edge);
}

// The one mouse's multi-click state, shared by every view of the process.
ClickCounter& clickCounter() {
  static ClickCounter counter(static_cast<uint64_t>(std::max(0, QGuiApplication::styleHints()->mouseDoubleClickInterval())),
                              std::max(1, QGuiApplication::styleHints()->mouseDoubleClickDistance()));
  return counter;
}

// The widget of one view. It paints what its view says and is the one path by which presses
// reach a mouse target. It may outlive its view by one turn of the event loop (deleteLater), so
// a view destroyed from inside its own press handler is safe; it then paints and does nothing.
class ViewWidget final : public QWidget {
 public:
  explicit ViewWidget(QtView* owner) : owner_(owner) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_NoSystemBackground);
    static const bool described = (QAccessible::installFactory(&accessibleForView), true);
    (void)described;
  }
  void detachOwner() { owner_ = nullptr; }
  QtView* owner() const { return owner_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QtView* owner_;
  // The target that got the press; it gets the release, wherever the pointer is by then.
  std::weak_ptr<MouseTarget> pressed_;
};

class QtView : public virtual View {
 public:
  explicit QtView(Rect frame) : frame_(frame), widget_(new ViewWidget(this)) { applyGeometry(); }
  ~QtView() override {
    for (const auto& child : subviews_) {
      if (auto* v = dynamic_cast<QtView*>(child.get())) v->detachFromParent();
    }
    if (!widget_) return;
    widget_->detachOwner();
    widget_->hide();
    // Without an application the process is ending and the widget cannot be freed safely.
    if (QCoreApplication::instance()) widget_->deleteLater();
  }
  QtView(const QtView&) = delete;
  QtView& operator=(const QtView&) = delete;

  void setIdentifier(std::string identifier) override {
    identifier_ = std::move(identifier);
    if (widget_) widget_->setObjectName(QString::fromStdString(identifier_));
  }
  std::string identifier() const override { return identifier_; }
  Rect frame() const override { return frame_; }
  void setFrame(Rect frame) override {
    frame_ = frame;
    applyGeometry();
    for (const auto& child : subviews_) {
      if (auto* v = dynamic_cast<QtView*>(child.get())) v->applyGeometry();
    }
  }
  void addSubview(std::shared_ptr<View> view) override {
    auto* child = dynamic_cast<QtView*>(view.get());
    if (!child || child == this || isDescendantOf(*child)) return;
    if (child->superview_) {
      child->removeFromSuperview();
    } else if (child->host_) {
      child->detachFromPanel();
    }
    child->superview_ = this;
    if (child->widget_ && widget_) {
      child->widget_->setParent(widget_);
      child->applyGeometry();
      child->widget_->show();
    }
    subviews_.push_back(std::move(view));
    detail::panelContentChanged(widget_);
  }
  void removeFromSuperview() override {
    QtView* parent = superview_;
    if (!parent) return;
    detachFromParent();
    auto& siblings = parent->subviews_;
    // The last reference may be the superview's: keep this view alive until the erase is done.
    std::shared_ptr<View> keep;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
      if (it->get() == static_cast<View*>(this)) {
        keep = std::move(*it);
        siblings.erase(it);
        break;
      }
    }
    detail::panelContentChanged(parent->widget_);
  }
  std::vector<std::shared_ptr<View>> subviews() const override { return subviews_; }
  const std::vector<std::shared_ptr<View>>& children() const { return subviews_; }
  void setAlphaValue(double alpha) override {
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    repaint();
  }
  double alphaValue() const override { return alpha_; }
  void setWantsLayer(bool on) override {
    hasLayer_ = on;
    repaint();
  }
  bool hasLayer() const override { return hasLayer_; }
  void setLayerBackgroundColor(Color color) override {
    if (!hasLayer_) return;
    background_ = color;
    repaint();
  }
  Color layerBackgroundColor() const override { return background_; }
  void setLayerCornerRadius(double radius) override {
    if (!hasLayer_) return;
    cornerRadius_ = std::max(0.0, radius);
    repaint();
  }
  void setLayerMasksToBounds(bool on) override {
    if (hasLayer_) masksToBounds_ = on;
  }
  void setMouseTarget(std::weak_ptr<MouseTarget> target) override { target_ = std::move(target); }
  void setEnabled(bool on) override {
    if (on == enabled_) return;
    enabled_ = on;
    if (!widget_ || !QAccessible::isActive()) return;
    QAccessible::State changed;
    changed.disabled = true;
    QAccessibleStateChangeEvent event(widget_, changed);
    QAccessible::updateAccessibility(&event);
  }

  std::shared_ptr<MouseTarget> mouseTarget() const { return target_.lock(); }
  // Presses on the view do something: it is a control, named by its caption.
  bool pressable() const { return !target_.expired(); }
  bool enabled() const { return enabled_; }
  QtView* superview() const { return superview_; }
  ViewWidget* widget() const { return widget_; }
  double cornerRadius() const { return hasLayer_ ? cornerRadius_ : 0; }

  // The view's opacity as drawn: its own alpha times its ancestors'.
  double effectiveAlpha() const {
    double a = alpha_;
    for (const QtView* v = superview_; v; v = v->superview_) a *= v->alpha_;
    return a;
  }

  virtual void paint(QPainter& p, const QRectF& r) const {
    const QColor fill = toQColor(background_);
    if (!hasLayer_ || fill.alpha() == 0) return;
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    const double radius = std::min({cornerRadius_, r.width() / 2, r.height() / 2});
    p.drawRoundedRect(r, radius, radius);
  }

  bool attachToPanel(QWidget* panelWidget, const detail::ContentHost* host) {
    if (superview_) removeFromSuperview();
    host_ = host;
    if (widget_) {
      widget_->setParent(panelWidget);
      applyGeometry();
      widget_->show();
    }
    return true;
  }
  void detachFromPanel() {
    host_ = nullptr;
    if (widget_) widget_->setParent(nullptr);
  }

 protected:
  void repaint() {
    if (widget_) widget_->update();
  }

 private:
  // Core frame → Qt geometry: each edge rounds on its own, so neighbouring keys whose frames
  // touch still touch on screen.
  void applyGeometry() {
    if (!widget_) return;
    const double parentHeight = superview_ ? superview_->frame_.size.height
                                : host_    ? host_->contentHeight()
                                           : frame_.size.height;
    const double top = parentHeight - frame_.maxY();
    const int left = static_cast<int>(std::lround(frame_.minX()));
    const int right = static_cast<int>(std::lround(frame_.maxX()));
    const int qtTop = static_cast<int>(std::lround(top));
    const int bottom = static_cast<int>(std::lround(top + frame_.size.height));
    widget_->setGeometry(left, qtTop, std::max(0, right - left), std::max(0, bottom - qtTop));
  }
  void detachFromParent() {
    superview_ = nullptr;
    if (widget_) widget_->setParent(nullptr);
  }
  bool isDescendantOf(const QtView& other) const {
    for (const QtView* v = superview_; v; v = v->superview_) {
      if (v == &other) return true;
    }
    return false;
  }

  std::string identifier_;
  Rect frame_;
  QPointer<ViewWidget> widget_;
  std::vector<std::shared_ptr<View>> subviews_;
  QtView* superview_ = nullptr;
  const detail::ContentHost* host_ = nullptr;
  double alpha_ = 1;
  bool hasLayer_ = false;
  Color background_ = Color::clear();
  double cornerRadius_ = 0;
  bool masksToBounds_ = false;
  std::weak_ptr<MouseTarget> target_;
  bool enabled_ = true;
};

// Line breaks and tabs as spaces: a one-line label shows them as gaps.
QString oneLine(const QString& text) {
  QString out = text;
  for (QChar& c : out) {
    if (c == u'\n' || c == u'\r' || c == u'\t' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = u' ';
  }
  return out;
}

class QtLabel final : public QtView, public Label {
 public:
  explicit QtLabel(std::string text) : QtView(Rect{}), text_(std::move(text)) {
    // The label never takes a click: it goes to the view beneath, the key the label names.
    if (widget()) widget()->setAttribute(Qt::WA_TransparentForMouseEvents);
    updateFont();
  }

  void setStringValue(std::string text) override {
    if (text == text_) return;
    text_ = std::move(text);
    repaint();
    textChanged();
    detail::panelContentChanged(widget());
  }
  std::string stringValue() const override { return text_; }
  void setFont(double pointSize, FontWeight weight) override {
    pointSize_ = pointSize;
    weight_ = weight;
    updateFont();
    repaint();
  }
  void setTextColor(Color color) override {
    color_ = color;
    repaint();
  }
  void setAlignment(TextAlignment alignment) override {
    alignment_ = alignment;
    repaint();
  }
  void setLineBreakMode(LineBreakMode mode) override {
    mode_ = mode;
    repaint();
  }
  void setMaximumNumberOfLines(int lines) override {
    maxLines_ = lines;
    repaint();
  }

  QString shown() const {
    const double width = widget() ? widget()->width() : frame().size.width;
    const QString text = QString::fromUtf8(text_.data(), static_cast<qsizetype>(text_.size()));
    if (maxLines_ != 1) return text;
    const Qt::TextElideMode elide = mode_ == LineBreakMode::kTruncatingHead ? Qt::ElideLeft : Qt::ElideRight;
    return QFontMetricsF(font_).elidedText(oneLine(text), elide, width);
  }

  void paint(QPainter& p, const QRectF& r) const override {
    QtView::paint(p, r);
    QColor color = toQColor(color_);
    if (color.alpha() == 0) return;
    p.setFont(font_);
    p.setPen(color);
    Qt::Alignment align = alignment_ == TextAlignment::kCenter  ? Qt::AlignHCenter
                          : alignment_ == TextAlignment::kRight ? Qt::AlignRight
                                                                : Qt::AlignLeft;
    if (maxLines_ == 1) {
      p.drawText(r, static_cast<int>(align | Qt::AlignVCenter | Qt::TextSingleLine), shown());
    } else {
      p.drawText(r, static_cast<int>(align | Qt::AlignTop | Qt::TextWordWrap), shown());
    }
  }

 private:
  // Core points are device-independent pixels, as the panels' geometry is: a 13-point caption
  // is 13 pixels tall whatever the screen's DPI setting says about typographic points.
  // Inter when installed: a UI face with real medium and semibold weights, narrow enough for
  // the palette's captions; then the desktop's own.
  void updateFont() {
    font_ = QApplication::font();
    font_.setFamilies({QStringLiteral("Inter"), QStringLiteral("Cantarell"), QApplication::font().family()});
    font_.setPixelSize(std::max(1, static_cast<int>(std::lround(pointSize_))));
    font_.setWeight(weight_ == FontWeight::kSemibold ? QFont::DemiBold
                    : weight_ == FontWeight::kMedium ? QFont::Medium
                                                     : QFont::Normal);
    font_.setHintingPreference(QFont::PreferNoHinting);
  }

  // The name that changes is the label's own, or that of the control it captions. A
  // notification that shows is shown anew with its new text: screen readers speak a
  // notification as it appears, and Qt's bridge carries no live regions.
  void textChanged() {
    QtView* named = this;
    for (QtView* v = superview(); v; v = v->superview()) {
      if (v->pressable()) {
        named = v;
        break;
      }
    }
    tellAssistiveTechnology(named->widget(), QAccessible::NameChanged);
    if (named == this && roleOf(*this) == QAccessible::Notification && widget() && widget()->isVisible()) {
      tellAssistiveTechnology(widget(), QAccessible::ObjectShow);
    }
  }

  std::string text_;
  double pointSize_ = 13;
  FontWeight weight_ = FontWeight::kRegular;
  Color color_ = Color::white();
  TextAlignment alignment_ = TextAlignment::kLeft;
  LineBreakMode mode_ = LineBreakMode::kTruncatingTail;
  int maxLines_ = 1;
  QFont font_;
};

// The material is drawn in the shape of the view's layer; the blur behind it is left to a
// compositor (none is asked for).
class QtVisualEffectView final : public QtView, public VisualEffectView {
 public:
  explicit QtVisualEffectView(Rect frame) : QtView(frame) {}
  void setMaterial(int material) override { material_ = material; }
  void setBlendingMode(int mode) override { blending_ = mode; }
  void setState(int state) override { state_ = state; }

  void paint(QPainter& p, const QRectF& r) const override {
    const double radius = std::min({cornerRadius(), r.width() / 2, r.height() / 2});
    paintMaterial(p, r, radius);
    QtView::paint(p, r);
  }

 private:
  int material_ = 0, blending_ = 0, state_ = 0;
};

// The roles the core's identifiers give: a chooser row is an item of the chooser's list, the
// HUD's words are a notification. Any other view's role follows from what it does.
QAccessible::Role namedRole(const std::string& identifier) {
  if (identifier == view_id::kChooserRow) return QAccessible::ListItem;
  if (identifier == view_id::kHUDLabel) return QAccessible::Notification;
  return QAccessible::NoRole;
}

// A view that presses do something on is a button; a label is text; a view holding list items
// is their list; anything else only groups or decorates.
QAccessible::Role roleOf(const QtView& view) {
  if (const QAccessible::Role named = namedRole(view.identifier()); named != QAccessible::NoRole) return named;
  if (view.pressable()) return QAccessible::Button;
  if (dynamic_cast<const QtLabel*>(&view)) return QAccessible::StaticText;
  for (const auto& child : view.children()) {
    const auto* c = dynamic_cast<const QtView*>(child.get());
    if (c && roleOf(*c) == QAccessible::ListItem) return QAccessible::List;
  }
  return QAccessible::Client;
}

// A label's name is its whole text, not the truncated one it shows; a control's is its
// caption, the texts of the labels inside it.
QString nameOf(const QtView& view) {
  if (const auto* label = dynamic_cast<const QtLabel*>(&view)) return QString::fromStdString(label->stringValue());
  if (!view.pressable()) return {};
  QStringList texts;
  for (const std::string& text : detail::labelTexts(view)) {
    if (!text.empty()) texts.push_back(QString::fromStdString(text));
  }
  return texts.join(u' ');
}

// A view as assistive technology sees it. A control is one object: its caption is its name,
// not objects of their own, and its press action is a click (press and release) on it.
class ViewAccessible final : public QAccessibleWidget {
 public:
  explicit ViewAccessible(ViewWidget* widget) : QAccessibleWidget(widget) {}

  QAccessible::Role role() const override {
    const QtView* v = view();
    return v ? roleOf(*v) : QAccessible::Client;
  }
  QString text(QAccessible::Text t) const override {
    const QtView* v = view();
    if (t != QAccessible::Name || !v) return QAccessibleWidget::text(t);
    return nameOf(*v);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (const QtView* v = view(); v && v->pressable()) s.disabled = !v->enabled();
    return s;
  }
  int childCount() const override { return control() ? 0 : QAccessibleWidget::childCount(); }
  QAccessibleInterface* child(int index) const override {
    return control() ? nullptr : QAccessibleWidget::child(index);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return control() ? -1 : QAccessibleWidget::indexOfChild(child);
  }
  QStringList actionNames() const override {
    return control() ? QStringList{pressAction()} : QAccessibleWidget::actionNames();
  }
  void doAction(const QString& action) override {
    std::shared_ptr<MouseTarget> target = view() ? view()->mouseTarget() : nullptr;
    if (action != pressAction() || !target) {
      QAccessibleWidget::doAction(action);
      return;
    }
    // The press may take the view away (a chooser row closes the chooser); the target stays
    // for its release.
    target->mouseDown(1);
    target->mouseUp();
  }

 private:
  QtView* view() const {
    auto* w = static_cast<ViewWidget*>(widget());
    return w ? w->owner() : nullptr;
  }
  bool control() const { return view() && view()->pressable(); }
};

QAccessibleInterface* accessibleForView(const QString&, QObject* object) {
  auto* widget = dynamic_cast<ViewWidget*>(object);
  return widget ? new ViewAccessible(widget) : nullptr;
}

void ViewWidget::paintEvent(QPaintEvent*) {
  if (!owner_) return;
  const double alpha = owner_->effectiveAlpha();
  if (alpha <= 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setOpacity(alpha);
  owner_->paint(p, QRectF(rect()));
}

void ViewWidget::mousePressEvent(QMouseEvent* event) {
  std::shared_ptr<MouseTarget> target = owner_ && event->button() == Qt::LeftButton ? owner_->mouseTarget() : nullptr;
  if (!target) {
    // Qt hands an ignored press to the parent widget: the nearest ancestor with a target gets
    // it, or, past the content view, the panel (which may start a background drag).
    event->ignore();
    return;
  }
  event->accept();
  const QPointF at = event->globalPosition();
  const int64_t clicks = clickCounter().press(owner_, event->timestamp(), at.x(), at.y());
  pressed_ = target;
  // May destroy this widget's view; the widget itself lives until the event loop turns.
  target->mouseDown(clicks);
}

void ViewWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || pressed_.expired()) {
    event->ignore();
    return;
  }
  event->accept();
  std::shared_ptr<MouseTarget> target = pressed_.lock();
  pressed_.reset();
  if (target) target->mouseUp();
}

// A view hidden in the middle of a press (its panel ordered out by the press itself) never
// sees the release: the X server ends the grab with the window. Its target still gets one,
// after the current callback, so a key never stays pressed or repeating.
void ViewWidget::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (pressed_.expired()) return;
  QTimer::singleShot(0, [pressed = pressed_] {
    if (auto target = pressed.lock()) target->mouseUp();
  });
  pressed_.reset();
}

QtView* qtView(const View& view) { return dynamic_cast<QtView*>(const_cast<View*>(&view)); }

}  // namespace

namespace detail {

std::shared_ptr<View> makeView(Rect frame) { return std::make_shared<QtView>(frame); }
std::shared_ptr<Label> makeLabel(std::string text) { return std::make_shared<QtLabel>(std::move(text)); }
std::shared_ptr<VisualEffectView> makeVisualEffectView(Rect frame) {
  return std::make_shared<QtVisualEffectView>(frame);
}

bool attachContent(View& view, QWidget* panelWidget, const ContentHost* host) {
  QtView* v = qtView(view);
  return v && v->attachToPanel(panelWidget, host);
}

void detachContent(View& view) {
  if (QtView* v = qtView(view)) v->detachFromPanel();
}

double contentCornerRadius(const View& view) {
  const QtView* v = qtView(view);
  return v ? v->cornerRadius() : 0;
}

std::vector<std::string> labelTexts(const View& view) {
  std::vector<std::string> out;
  std::function<void(const QtView&)> walk = [&](const QtView& v) {
    if (const auto* label = dynamic_cast<const QtLabel*>(&v)) out.push_back(label->stringValue());
    for (const auto& child : v.children()) {
      if (const QtView* c = qtView(*child)) walk(*c);
    }
  };
  if (const QtView* v = qtView(view)) walk(*v);
  return out;
}

}  // namespace detail

QWidget* widgetForView(const View& view) {
  const QtView* v = qtView(view);
  return v ? v->widget() : nullptr;
}

std::string shownText(const Label& label) {
  const auto* l = dynamic_cast<const QtLabel*>(&label);
  return l ? l->shown().toStdString() : std::string();
}

}  // namespace mv::desktop
