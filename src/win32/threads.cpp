// The Windows threads the pipeline runs on, and the processors of the
// process: the bits of its affinity mask.

#include <windows.h>

#include <new>

#include "system_threads.h"

namespace linksift {

unsigned processor_count() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  unsigned count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}

namespace {

class Win32Thread final : public SystemThread {
 public:
  explicit Win32Thread(HANDLE thread) : thread_(thread) {}
  ~Win32Thread() override { CloseHandle(thread_); }
  void join() override { WaitForSingleObject(thread_, INFINITE); }

 private:
  HANDLE thread_;
};

struct Start {
  void (*body)(void*);
  void* argument;
};

DWORD WINAPI run(LPVOID start) {
  const Start begun = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  begun.body(begun.argument);
  return 0;
}

}  // namespace

std::unique_ptr<SystemThread> start_system_thread(void (*body)(void*), void* argument,
                                                  std::size_t stack_size) {
  Start* start = new (std::nothrow) Start{body, argument};
  if (start == nullptr) return nullptr;
  const HANDLE thread = CreateThread(nullptr, stack_size, run, start,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    delete start;
    return nullptr;
  }
  auto handle = std::unique_ptr<Win32Thread>(new (std::nothrow) Win32Thread(thread));
  if (!handle) {
    // Without a handle to join it by, the thread is waited for here.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return nullptr;
  }
  return handle;
}

}  // namespace linksift
