// A point where the tests' build stops the next thread that comes by until the test lets it go,
// so that what another thread does meanwhile is not left to timing. The shipped library has none.
#pragma once

#include <atomic>

namespace qxplatform {

// 1 while a test waits for the next thread to stop, 2 while one stands there.
struct TestPause {
  std::atomic<int> state{0};
};

inline void StopIfATestAsks(TestPause& pause) {
  int asked = 1;
  if (!pause.state.compare_exchange_strong(asked, 2)) return;
  pause.state.notify_all();
  pause.state.wait(2);
}

inline void StopNextThread(TestPause& pause) { pause.state.store(1); }

inline void AwaitStoppedThread(TestPause& pause) {
  while (pause.state.load() == 1) pause.state.wait(1);
}

inline void ResumeStoppedThread(TestPause& pause) {
  pause.state.store(0);
  pause.state.notify_all();
}

}  // namespace qxplatform
