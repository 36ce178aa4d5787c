#pragma once

// SIGINT, SIGTERM and SIGHUP end the process in a bounded time, whatever the main thread is
// doing. The handler only writes the signal's number to a pipe; a thread of its own reads it,
// asks the main thread to quit (through the handler set below) and, if the process still
// exists `grace` later, because the main thread is stuck (a bus, a server or a library call
// that does not return) or its quit takes too long, says so in one line and ends the process
// with _exit(0): the grabs, the devices, the audio stream and the bus connections go with it.
//
// The handlers are installed, not the signals blocked: the programs the agent starts (the
// model probe, the URL opener) must get them as usual, and an exec resets installed handlers
// but keeps a blocked mask.
#include <chrono>
#include <functional>

namespace mv::linux_platform {

// Installs the handlers and starts the thread, once per process (later calls do nothing);
// both live until the process ends.
void installQuitSignals(std::chrono::milliseconds grace);

// What a signal asks for: `quit` runs on the signal thread with the signal's number and must
// only hand the request to the main thread (post to its event loop). A signal that came
// before a handler was set is handed to the first one set. Null takes the handler away; once
// this returns, the old one is not running and is not called again.
void setQuitHandler(std::function<void(int)> quit);

}  // namespace mv::linux_platform
