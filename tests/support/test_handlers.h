// Message handlers for tests and benchmarks: one that records every message
// in full, one that only counts them, and the counted reference that keeps a
// handler alive beside the collector that holds one of its own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/korvane_util.h"
#include "util/base/util_ptr.h"

namespace kvn_test {

struct RecordedMsg {
  int Level;
  std::string Code;
  std::string Text;
  std::vector<std::string> Values;  ///< the info string first
  std::string Formatted;
};

inline RecordedMsg RecordOf(int Level, const kvn_CUtilMsg &Msg) {
  RecordedMsg R{Level, Msg.m_Code.GetChars(), Msg.m_Text.GetChars(), {}, Msg.FormatText().GetChars()};
  for (int I = 0; I < Msg.GetInfoCnt(); ++I) R.Values.push_back(Msg.GetInfo(I).GetChars());
  return R;
}

// Records every message; safe to call from several threads.
class RecordingHandler : public kvn_CUtilMsgHandler {
 public:
  void Report(int Level, const kvn_CUtilMsg &Msg) override {
    RecordedMsg R = RecordOf(Level, Msg);
    std::lock_guard<std::mutex> Lock(m_Mutex);
    m_Msgs.push_back(std::move(R));
  }
  /// The messages recorded since the last Take.
  std::vector<RecordedMsg> Take() {
    std::lock_guard<std::mutex> Lock(m_Mutex);
    return std::exchange(m_Msgs, {});
  }
  size_t Count() {
    std::lock_guard<std::mutex> Lock(m_Mutex);
    return m_Msgs.size();
  }

 private:
  std::mutex m_Mutex;
  std::vector<RecordedMsg> m_Msgs;
};

// Counts messages and reads the first character of every value, but formats
// and allocates nothing: formatting is the handler's own business, so a
// test that watches the library's allocations must not see the handler's.
class QuietHandler : public kvn_CUtilMsgHandler {
 public:
  void Report(int, const kvn_CUtilMsg &Msg) override {
    ++m_Cnt;
    for (int I = 0; I < Msg.GetInfoCnt(); ++I) m_Chars += Msg.GetInfo(I).GetChars()[0];
  }
  std::atomic<int> m_Cnt{0};  ///< messages received
  std::atomic<long> m_Chars{0};
};

// A new handler of type H held by a counted reference, so that the test can
// read it after the collector has released its own.
template <class H = RecordingHandler>
class HandlerRef : public kvn_CUtilPtr<H> {
 public:
  HandlerRef() { kvn_CUtilPtr<H>::operator=(new H); }
  H *operator->() const { return this->Get(); }
};

}  // namespace kvn_test
