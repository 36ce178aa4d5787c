// murmurvane-model-probe: loads one speech model and runs a moment of noise through it, in a
// process of its own, so that a damaged model cannot take the agent down. The agent runs it,
// from beside its own executable, before it loads a model.
#include "platform/speech/model_probe.h"

int main(int argc, char** argv) { return mv::linux_platform::runModelProbe(argc, argv); }
