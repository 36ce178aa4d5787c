#pragma once

#include <cstdint>

namespace mv::linux_platform {

// What the agent's heartbeat says besides "alive".
enum HeartbeatFlag : uint8_t {
  kBeatX11Tap = 1,   // the X server's input path: a middle press freezes the pointer for the agent
  kBeatHolding = 2,  // the agent holds the pointer frozen or grabbed right now
};

// One heartbeat to the supervisor: from any thread, never blocking; nothing without one.
void sendHeartbeat(uint8_t flags);
// Hands the supervisor a copy of the agent's X connection, the one that holds the grabs: on a
// stall it lets a press frozen there go on (AllowEvents ReplayPointer) before it ends the
// agent, so that the application gets the whole click and not only its release.
void shareXConnection(int fd);

// Forks the agent's supervisor, a small process of its own that outlives a stall of the whole
// agent (SIGSTOP, a deadlock, swapping). The call returns in the agent; it must come before
// any thread or X connection exists. MURMURVANE_SUPERVISOR=off leaves it out.
//
// The supervisor watches the heartbeat, which the agent's input thread sends every 100 ms, and
// on a connection of its own the middle button's raw presses, which the server sends even while
// the pointer is frozen. When the heartbeat has been missing for 500 ms on the X11 input path
// and the agent held the pointer, or a middle press came since, it tries to grab the pointer
// itself: frozen or grabbed by someone (or no answer: the server is held) means the stalled
// agent holds the desktop's input. It then lets the frozen press go on the agent's connection
// and ends the agent (SIGKILL: the server drops its grabs and delivers what was frozen behind
// the press, so the user's click goes on whole), says so in one line and starts
// the agent again in its own place, with the same arguments. Nothing typed meanwhile is
// replayed: the X server never queued it for the agent. An agent under a debugger is left
// alone.
//
// The supervisor ends when the agent ends, however; SIGTERM, SIGINT or SIGHUP to it end the
// agent too.
void superviseThisAgent(char** argv);

}  // namespace mv::linux_platform
