// The threads that work beside the run (reading a capture ahead, writing
// outputs behind it, making memory ready): how many processors may run them,
// and how one is started out of reach of the signals the run acts on.
#pragma once

#include <functional>
#include <thread>

namespace linksift {

// How many processors the calling thread may run on. Asked at each open of
// a file: the set of processors may have changed.
unsigned processor_count();

// Starts `body` on a new thread, or raises std::system_error when none can
// be started. Every signal that can come from outside is blocked while the
// thread is made, so that the thread starts with them blocked: they reach
// the run's own thread, whose waits they must interrupt. The faults that a
// thread causes itself stay its own.
std::thread start_thread_apart_from_signals(std::function<void()> body);

}  // namespace linksift
