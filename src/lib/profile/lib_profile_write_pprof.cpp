// The pprof writer: one pass of the frame walk groups the samples of the
// complete frames into a tree of their stacks, each stack with one count per
// set of sample labels (the frame class), and the end of the pass writes the
// profile message from that tree through the gzip stream of
// lib_profile_pprof_encode.h. Everything lives on the stack or in the
// walk's pool; names stay in the sample buffer.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include "lib/profile/lib_profile_collect.h"
#include "lib/profile/lib_profile_eval.h"
#include "lib/profile/lib_profile_frames.h"
#include "lib/profile/lib_profile_pprof_encode.h"
#include "lib/profile/lib_profile_write.h"
#include "util/base/util_tree.h"
#include "util/mempool/util_mempool.h"
#include "util/mempool/util_mempool_array.h"

namespace {

// Field numbers of profile.proto (package perftools.profiles).
enum {
  kProfileSampleType = 1, kProfileSample = 2, kProfileMapping = 3, kProfileLocation = 4, kProfileFunction = 5,
  kProfileStringTable = 6, kProfileDurationNanos = 10, kProfilePeriodType = 11, kProfilePeriod = 12,
  kProfileDefaultSampleType = 14,
};
enum { kValueTypeType = 1, kValueTypeUnit = 2 };
enum { kSampleLocationId = 1, kSampleValue = 2, kSampleLabel = 3 };
enum { kLabelKey = 1, kLabelStr = 2 };
enum { kMappingId = 1, kMappingFilename = 5, kMappingHasFunctions = 7 };
enum { kLocationId = 1, kLocationMappingId = 2, kLocationLine = 4 };
enum { kLineFunctionId = 1 };
enum { kFunctionId = 1, kFunctionName = 2, kFunctionSystemName = 3 };

// The string table's fixed head; the activity names follow it, name id N
// (from 1) at kStrFirstName + N - 1.
const char *const kStrings[] = {"",      "samples", "count", "wall",  "nanoseconds", "frame_class",
                                "other", "best",    "worst", "korvane_lib_profile", "(idle)"};
enum {
  kStrEmpty, kStrSamples, kStrCount, kStrWall, kStrNanoseconds, kStrFrameClass, kStrOther, kStrBest, kStrWorst,
  kStrMappingFile, kStrIdle, kStrFirstName
};
static_assert(sizeof kStrings / sizeof kStrings[0] == kStrFirstName, "one string for each fixed index");

// The labels that a frame gives each of its samples; samples of one stack
// with equal labels are one sample of the file. A frame's class is a set:
// a frame that is both best and worst (all frames have the same sample
// count) is in both, and its samples carry two frame_class labels.
// More labels (a thread, say) are more members here, in operator== and in
// ForEachLabel.
struct SampleLabels {
  enum { kBest = 1, kWorst = 2 };
  unsigned m_Class = 0;  ///< kBest | kWorst; 0 for the other frames
  bool operator==(const SampleLabels &O) const { return m_Class == O.m_Class; }
};

// The label messages of L, each as the string table indices of its key and
// its value.
template <class Fn>
void ForEachLabel(const SampleLabels &L, Fn Label) {
  if (L.m_Class == 0) Label(kStrFrameClass, kStrOther);
  if ((L.m_Class & SampleLabels::kBest) != 0) Label(kStrFrameClass, kStrBest);
  if ((L.m_Class & SampleLabels::kWorst) != 0) Label(kStrFrameClass, kStrWorst);
}

// One sample of the file: a stack's samples under one set of labels.
struct PprofSample {
  SampleLabels m_Labels;
  long long m_Cnt = 0;
  PprofSample *m_Next = nullptr;  ///< the stack's next set of labels
};

// One distinct name: its function and location share the id.
struct NameId {
  const char *m_Name;
  int m_Id;  ///< from 1, in order of first sight
};
inline bool kvn_UtilTreeLess(NameId *const &N, const char *const &Key) { return CompareNames(N->m_Name, Key) < 0; }
inline bool kvn_UtilTreeEqual(NameId *const &N, const char *const &Key) { return CompareNames(N->m_Name, Key) == 0; }

// One distinct stack, a path from the outermost name: the root is the
// stack without names. pprof drops samples without locations, so the
// root's samples get a location of their own, "(idle)" as the stack report
// calls that stack, with the id after the names'.
struct StackNode {
  const char *m_Name = "";         ///< innermost name; "" for the root
  const StackNode *m_Parent = nullptr;  ///< null for the root
  int m_NameId = 0;                ///< id of m_Name's location and function; for the root the idle one's, once written
  PprofSample *m_Samples = nullptr;  ///< the stack's samples by labels; null while none ended here
  StackNode *m_NextWithSamples = nullptr;  ///< the next stack with samples, in order of their first sample
};

struct StackKey {
  const StackNode *m_Parent;
  const char *m_Name;
};
int CompareStack(const StackNode *N, const StackKey &K) {
  if (N->m_Parent != K.m_Parent) return std::less<const StackNode *>()(N->m_Parent, K.m_Parent) ? -1 : 1;
  return CompareNames(N->m_Name, K.m_Name);
}
inline bool kvn_UtilTreeLess(StackNode *const &N, const StackKey &K) { return CompareStack(N, K) < 0; }
inline bool kvn_UtilTreeEqual(StackNode *const &N, const StackKey &K) { return CompareStack(N, K) == 0; }

// Nanoseconds as the int64 fields hold them: 0 for what is not finite or
// below 0 (a time over no frames), and at most the largest int64.
uint64_t Int64Nanos(double Nanos) {
  if (!(Nanos >= 0)) return 0;
  return Nanos < 9.2e18 ? static_cast<uint64_t>(std::llround(Nanos)) : uint64_t(INT64_MAX);
}

// The decimal value of the float interval in nanoseconds (0.001f seconds:
// 1000000, not 1000000.047), as the other files show the interval.
uint64_t IntervalNanos(float Interval) {
  char B[32];
  const auto R = std::to_chars(B, B + sizeof B, Interval);
  double Seconds = 0;
  std::from_chars(B, R.ptr, Seconds);
  return Int64Nanos(Seconds * 1e9);
}

class PprofWriter : public kvn_CLibProfileFrameVisitor {
 public:
  explicit PprofWriter(const kvn_CLibProfileWriteOut &Out) : m_Out(Out), m_Pb(m_Out) {}
  bool Finish() { return m_Out.Finish(); }

  void BeginPass(const kvn_CLibProfileWalkInfo &Info) override { m_Pool = Info.m_Pool; }
  bool VisitFrame(const kvn_CLibProfileFrame &Frame) override {
    ++m_FrameCnt;
    m_SampleCnt += Frame.m_SampleCnt;
    m_Labels.m_Class = (Frame.m_Best ? SampleLabels::kBest : 0) | (Frame.m_Worst ? SampleLabels::kWorst : 0);
    return true;
  }
  void VisitSample(const kvn_CLibProfileSample &S) override {
    // The path of the previous sample is reused as far as its names are the
    // same pointers: consecutive samples mostly share their outer names.
    StackNode *Node = &m_Root;
    bool Same = true;
    for (int I = 0; I < S.GetCnt(); ++I) {
      Same = Same && I < m_PathCnt && m_Path.GetPtr()[I]->m_Name == S[I];
      if (Same) {
        Node = m_Path.GetPtr()[I];
      } else {
        Node = Child(Node, S[I]);
        if (I < m_Path.GetCnt()) m_Path.GetPtr()[I] = Node;
        else m_Path.Add(m_Pool, Node);
      }
    }
    m_PathCnt = S.GetCnt();
    Count(Node);
  }
  bool EndPass(const kvn_CLibProfileWalkInfo &Info) override {
    Write(Info);
    return false;
  }

 private:
  StackNode *Child(StackNode *Parent, const char *Name) {
    const StackKey Key{Parent, Name};
    return kvn_LibProfileFindOrInsert(m_Pool, m_Stacks, Key, [&] {
      auto *N = new (m_Pool) StackNode;
      N->m_Name = Name;
      N->m_Parent = Parent;
      N->m_NameId = NameIdOf(Name);
      return N;
    });
  }
  int NameIdOf(const char *Name) {
    return kvn_LibProfileFindOrInsert(m_Pool, m_NameIds, Name, [&] {
      m_Names.Add(m_Pool, Name);
      return new (m_Pool) NameId{Name, m_Names.GetCnt()};
    })->m_Id;
  }
  void Count(StackNode *Node) {
    // Loop invariant: the samples before P hold other labels than the frame's.
    PprofSample **P = &Node->m_Samples;
    for (; *P != nullptr && !((*P)->m_Labels == m_Labels); P = &(*P)->m_Next) {
    }
    if (*P == nullptr) {
      if (Node->m_Samples == nullptr) {
        *m_LastWithSamples = Node;
        m_LastWithSamples = &Node->m_NextWithSamples;
      }
      *P = new (m_Pool) PprofSample;
      (*P)->m_Labels = m_Labels;
    }
    ++(*P)->m_Cnt;
  }

  // The profile message. Its fields may come in any order; the scalars come
  // first, then the sample types, the samples, the mapping, the locations
  // and functions (one each per name) and the string table.
  void Write(const kvn_CLibProfileWalkInfo &Info) {
    // A sample is worth the report's time per sample: its average frame
    // time over its average samples per frame, both in float as it shows
    // them, in whole nanoseconds so that every value is a multiple of it.
    // Capped so that no sample's value can pass the largest int64.
    const float AvgTime = GuardedRatio(double(Info.m_TotTime) / double(m_FrameCnt));
    const float AvgSamples = GuardedRatio(double(m_SampleCnt) / double(m_FrameCnt));
    const double Nanos = AvgSamples > 0 ? 1e9 * double(AvgTime) / double(AvgSamples) : 0;
    const uint64_t NanosPerSample = Int64Nanos(std::min(Nanos, 9.2e18 / double(m_SampleCnt > 0 ? m_SampleCnt : 1)));

    ValueType(kProfilePeriodType, kStrWall, kStrNanoseconds);
    m_Pb.VarintField(kProfilePeriod, IntervalNanos(Info.m_Interval));
    m_Pb.VarintField(kProfileDurationNanos, Int64Nanos(double(Info.m_TotTime) * 1e9));
    m_Pb.VarintField(kProfileDefaultSampleType, kStrWall);
    ValueType(kProfileSampleType, kStrSamples, kStrCount);
    ValueType(kProfileSampleType, kStrWall, kStrNanoseconds);
    // One mapping that every location is in, named after this library and
    // marked as holding its functions already: pprof then neither looks for
    // a binary to symbolize nor says that it has none.
    m_Pb.LenField(kProfileMapping, kvn_LibProfilePbVarintFieldLen(kMappingId, 1) +
                                       kvn_LibProfilePbVarintFieldLen(kMappingFilename, kStrMappingFile) +
                                       kvn_LibProfilePbVarintFieldLen(kMappingHasFunctions, 1));
    m_Pb.VarintField(kMappingId, 1);
    m_Pb.VarintField(kMappingFilename, kStrMappingFile);
    m_Pb.VarintField(kMappingHasFunctions, 1);
    const int NameCnt = m_Names.GetCnt();
    m_Root.m_NameId = m_Root.m_Samples != nullptr ? NameCnt + 1 : 0;
    for (const StackNode *N = m_FirstWithSamples; N != nullptr; N = N->m_NextWithSamples)
      for (const PprofSample *S = N->m_Samples; S != nullptr; S = S->m_Next) WriteSample(*N, *S, NanosPerSample);
    const int LocationCnt = m_Root.m_NameId != 0 ? NameCnt + 1 : NameCnt;
    for (int Id = 1; Id <= LocationCnt; ++Id) {
      // Location {id, mapping_id, line {function_id}}.
      const size_t LineLen = kvn_LibProfilePbVarintFieldLen(kLineFunctionId, Id);
      m_Pb.LenField(kProfileLocation, kvn_LibProfilePbVarintFieldLen(kLocationId, Id) +
                                          kvn_LibProfilePbVarintFieldLen(kLocationMappingId, 1) +
                                          kvn_LibProfilePbLenFieldLen(kLocationLine, LineLen));
      m_Pb.VarintField(kLocationId, Id);
      m_Pb.VarintField(kLocationMappingId, 1);
      m_Pb.LenField(kLocationLine, LineLen);
      m_Pb.VarintField(kLineFunctionId, Id);
    }
    for (int Id = 1; Id <= LocationCnt; ++Id) {
      // Function {id, name, system_name}: the same name twice, so that
      // pprof shows no second one.
      const uint64_t Str = Id <= NameCnt ? kStrFirstName + Id - 1 : kStrIdle;
      m_Pb.LenField(kProfileFunction, kvn_LibProfilePbVarintFieldLen(kFunctionId, Id) +
                                          kvn_LibProfilePbVarintFieldLen(kFunctionName, Str) +
                                          kvn_LibProfilePbVarintFieldLen(kFunctionSystemName, Str));
      m_Pb.VarintField(kFunctionId, Id);
      m_Pb.VarintField(kFunctionName, Str);
      m_Pb.VarintField(kFunctionSystemName, Str);
    }
    for (const char *S : kStrings) m_Pb.BytesField(kProfileStringTable, S, std::strlen(S));
    for (int I = 0; I < m_Names.GetCnt(); ++I) {
      const char *Name = m_Names.GetPtr()[I];
      m_Pb.BytesField(kProfileStringTable, Name, std::strlen(Name));
    }
  }

  void ValueType(int Field, int Type, int Unit) {
    m_Pb.LenField(Field, kvn_LibProfilePbVarintFieldLen(kValueTypeType, Type) +
                             kvn_LibProfilePbVarintFieldLen(kValueTypeUnit, Unit));
    m_Pb.VarintField(kValueTypeType, Type);
    m_Pb.VarintField(kValueTypeUnit, Unit);
  }

  // Sample {location_id (packed, innermost first), value (packed: samples,
  // wall), label ...}.
  void WriteSample(const StackNode &Stack, const PprofSample &S, uint64_t NanosPerSample) {
    size_t LocLen = 0;
    ForEachLocation(Stack, [&](int Id) { LocLen += kvn_LibProfilePbVarintLen(Id); });
    const uint64_t Cnt = static_cast<uint64_t>(S.m_Cnt), Wall = Cnt * NanosPerSample;
    const size_t ValueLen = kvn_LibProfilePbVarintLen(Cnt) + kvn_LibProfilePbVarintLen(Wall);
    size_t Len = kvn_LibProfilePbLenFieldLen(kSampleLocationId, LocLen) + kvn_LibProfilePbLenFieldLen(kSampleValue, ValueLen);
    ForEachLabel(S.m_Labels, [&](int Key, int Str) { Len += kvn_LibProfilePbLenFieldLen(kSampleLabel, LabelLen(Key, Str)); });

    m_Pb.LenField(kProfileSample, Len);
    m_Pb.LenField(kSampleLocationId, LocLen);
    ForEachLocation(Stack, [&](int Id) { m_Pb.Varint(Id); });
    m_Pb.LenField(kSampleValue, ValueLen);
    m_Pb.Varint(Cnt);
    m_Pb.Varint(Wall);
    ForEachLabel(S.m_Labels, [&](int Key, int Str) {
      m_Pb.LenField(kSampleLabel, LabelLen(Key, Str));
      m_Pb.VarintField(kLabelKey, Key);
      m_Pb.VarintField(kLabelStr, Str);
    });
  }
  // The location ids of Stack, innermost first; the idle location for the root.
  template <class Fn>
  void ForEachLocation(const StackNode &Stack, Fn Location) const {
    if (&Stack == &m_Root) return Location(m_Root.m_NameId);
    for (const StackNode *N = &Stack; N != &m_Root; N = N->m_Parent) Location(N->m_NameId);
  }
  static size_t LabelLen(int Key, int Str) {
    return kvn_LibProfilePbVarintFieldLen(kLabelKey, Key) + kvn_LibProfilePbVarintFieldLen(kLabelStr, Str);
  }

  kvn_CLibProfileGzipOut m_Out;
  kvn_CLibProfilePbWriter<kvn_CLibProfileGzipOut> m_Pb;
  kvn_CUtilMemPool *m_Pool = nullptr;
  StackNode m_Root;
  kvn_CUtilTree<StackNode *> m_Stacks;   ///< every stack but the root, by parent and name
  kvn_CUtilTree<NameId *> m_NameIds;     ///< the distinct names, by their characters
  kvn_CUtilMemPoolArray<const char *> m_Names;  ///< the distinct names, by id - 1
  kvn_CUtilMemPoolArray<StackNode *> m_Path;    ///< the previous sample's stacks, outermost first, in its first m_PathCnt slots
  int m_PathCnt = 0;
  StackNode *m_FirstWithSamples = nullptr;
  StackNode **m_LastWithSamples = &m_FirstWithSamples;  ///< where the next stack with samples is linked
  SampleLabels m_Labels;        ///< the labels of the frame last visited
  long long m_FrameCnt = 0;     ///< complete frames
  long long m_SampleCnt = 0;    ///< their samples
};

}  // namespace

bool kvn_LibProfileWritePprof(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                              const kvn_CLibProfileWriteOut &Out) {
  PprofWriter W(Out);
  Collect.WalkFrames(Pool, W);
  return W.Finish();
}
