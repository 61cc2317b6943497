// The pprof writer: one pass of the frame walk builds the shared call trees
// of all frames, one per thread (lib_profile_writeout.h), and counts each
// sample at its stack's node under its frame's labels; the end of the pass writes the
// profile message from the tree through the protobuf and gzip layers of
// lib_profile_pprof_encode.h. Everything lives on the stack or in the
// walk's pool; names stay in the sample buffer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "lib/profile/lib_profile_eval.h"
#include "lib/profile/lib_profile_pprof_encode.h"
#include "lib/profile/lib_profile_writeout.h"

namespace {

using namespace kvn_LibProfileWriter;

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
// count) is in both, and its samples carry two frame_class labels. The
// thread label is not here: a stack's node is in its thread's tree.
// More labels are more members here, in operator== and in ForEachLabel.
struct SampleLabels {
  enum { kBest = 1, kWorst = 2 };
  unsigned m_Class = 0;  ///< kBest | kWorst; 0 for the other frames
  bool operator==(const SampleLabels &O) const { return m_Class == O.m_Class; }
};

// The label messages of L, each as the string table indices of its key and
// its value, then the thread label (key ThreadKey, value Thread).
template <class Fn>
void ForEachLabel(const SampleLabels &L, int ThreadKey, int Thread, Fn Label) {
  if (L.m_Class == 0) Label(kStrFrameClass, kStrOther);
  if ((L.m_Class & SampleLabels::kBest) != 0) Label(kStrFrameClass, kStrBest);
  if ((L.m_Class & SampleLabels::kWorst) != 0) Label(kStrFrameClass, kStrWorst);
  Label(ThreadKey, Thread);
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
  int m_Id;  ///< from 1, in the depth-first name order of the call tree
};
inline bool kvn_UtilTreeLess(NameId *const &N, const char *const &Key) { return CompareNames(N->m_Name, Key) < 0; }
inline bool kvn_UtilTreeEqual(NameId *const &N, const char *const &Key) { return CompareNames(N->m_Name, Key) == 0; }

// Nanoseconds as the int64 fields hold them: 0 for what is not finite or
// below 0 (a time over no frames), and at most the largest int64.
uint64_t Int64Nanos(double Nanos) {
  if (!(Nanos >= 0)) return 0;
  return Nanos < 9.2e18 ? static_cast<uint64_t>(std::llround(Nanos)) : uint64_t(INT64_MAX);
}

// The samples of a stack without names get a location of their own,
// "(idle)" as the stack report calls that stack, with the id after the
// names': pprof drops samples without locations. The string table ends in
// "thread" and the threads' names, the constructing thread's first
// (kMainThreadName), with added threads or without.
class PprofWriter : public CallTreeBuilder {
 public:
  explicit PprofWriter(const kvn_CLibProfileWriteOut &Out) : m_Out(Out), m_Pb(m_Out) {}
  bool Finish() { return m_Out.Finish(); }

  bool VisitFrame(const kvn_CLibProfileFrame &Frame) override {
    m_Labels.m_Class = (Frame.m_Best ? SampleLabels::kBest : 0) | (Frame.m_Worst ? SampleLabels::kWorst : 0);
    return CallTreeBuilder::VisitFrame(Frame);
  }
  void VisitSample(const kvn_CLibProfileSample &S) override {
    CallTreeBuilder::VisitSample(S);
    Count(*GetLeaf());
  }
  bool EndPass(const kvn_CLibProfileWalkInfo &Info) override {
    CallTreeBuilder::EndPass(Info);
    Write();
    return false;
  }

 private:
  void Count(const CallNode &Node) {
    while (m_SamplesOf.GetCnt() <= Node.m_Index) m_SamplesOf.Add(m_Pool, nullptr);
    // Loop invariant: the samples before P hold other labels than the frame's.
    PprofSample **P = &m_SamplesOf.GetPtr()[Node.m_Index];
    for (; *P != nullptr && !((*P)->m_Labels == m_Labels); P = &(*P)->m_Next) {
    }
    if (*P == nullptr) {
      *P = new (m_Pool) PprofSample;
      (*P)->m_Labels = m_Labels;
    }
    ++(*P)->m_Cnt;
  }
  const PprofSample *SamplesOf(const CallNode &Node) const {
    return Node.m_Index < m_SamplesOf.GetCnt() ? m_SamplesOf.GetPtr()[Node.m_Index] : nullptr;
  }
  // The ids of the names of every node, in m_LocationOf: the first node
  // with a name in depth-first name order, tree after tree, gives it the
  // next id. Then the idle location's id for the roots, when a thread has
  // samples without names.
  void NumberNames() {
    for (int I = 0; I < m_NodeCnt; ++I) m_LocationOf.Add(m_Pool, 0);
    for (int T = 0; T < m_ThreadCnt; ++T)
      for (const CallNode *N = RootOf(T).m_FirstChild; N != nullptr; N = CallTreeBuilder::Next(N)) {
        m_LocationOf.GetPtr()[N->m_Index] = kvn_LibProfileFindOrInsert(m_Pool, m_NameIds, N->m_Name, [&] {
          m_Names.Add(m_Pool, N->m_Name);
          return new (m_Pool) NameId{N->m_Name, m_Names.GetCnt()};
        })->m_Id;
      }
    for (int T = 0; T < m_ThreadCnt; ++T)
      if (SamplesOf(RootOf(T)) != nullptr) m_HasIdle = true;
    for (int T = 0; T < m_ThreadCnt; ++T) m_LocationOf.GetPtr()[RootOf(T).m_Index] = m_Names.GetCnt() + 1;
  }

  // The profile message. Its fields may come in any order: here the scalars
  // and the sample types, the mapping, the samples (the stacks depth first,
  // children in name order), the locations and functions (one each per
  // name, the idle one last) and the string table.
  void Write() {
    // A sample is worth the report's time per sample: its average frame
    // time over its average samples per frame, both in float as it shows
    // them, in whole nanoseconds so that every value is a multiple of it.
    // Capped so that no sample's value can pass the largest int64.
    const int SampleCnt = m_Root.m_Cnt[kAll];
    const float AvgTime = GuardedRatio(double(m_TotTime) / double(m_FrameCnt[kAll]));
    const float AvgSamples = GuardedRatio(double(SampleCnt) / double(m_FrameCnt[kAll]));
    const double Nanos = AvgSamples > 0 ? 1e9 * double(AvgTime) / double(AvgSamples) : 0;
    const uint64_t NanosPerSample = Int64Nanos(std::min(Nanos, 9.2e18 / (SampleCnt > 0 ? SampleCnt : 1)));

    ValueType(kProfilePeriodType, kStrWall, kStrNanoseconds);
    m_Pb.VarintField(kProfilePeriod, Int64Nanos(IntervalMs(m_Interval) * 1e6));
    m_Pb.VarintField(kProfileDurationNanos, Int64Nanos(double(m_TotTime) * 1e9));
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
    NumberNames();
    const int NameCnt = m_Names.GetCnt();
    // The thread label's key, and the first thread's name, follow the
    // names in the string table.
    const int ThreadKey = kStrFirstName + NameCnt;
    for (int T = 0; T < m_ThreadCnt; ++T)
      for (const CallNode *N = &RootOf(T); N != nullptr; N = CallTreeBuilder::Next(N))
        for (const PprofSample *S = SamplesOf(*N); S != nullptr; S = S->m_Next)
          WriteSample(*N, *S, ThreadKey, ThreadKey + 1 + T, NanosPerSample);
    const int LocationCnt = m_HasIdle ? NameCnt + 1 : NameCnt;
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
    static const char kThread[] = "thread";
    m_Pb.BytesField(kProfileStringTable, kThread, sizeof kThread - 1);
    for (int T = 0; T < m_ThreadCnt; ++T) {
      const char *Name = ThreadName(m_ThreadNames, T);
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
  // wall), label ...}, its thread's label Thread among them.
  void WriteSample(const CallNode &Stack, const PprofSample &S, int ThreadKey, int Thread, uint64_t NanosPerSample) {
    size_t LocLen = 0;
    ForEachLocation(Stack, [&](int Id) { LocLen += kvn_LibProfilePbVarintLen(Id); });
    const uint64_t Cnt = static_cast<uint64_t>(S.m_Cnt), Wall = Cnt * NanosPerSample;
    const size_t ValueLen = kvn_LibProfilePbVarintLen(Cnt) + kvn_LibProfilePbVarintLen(Wall);
    size_t Len =
        kvn_LibProfilePbLenFieldLen(kSampleLocationId, LocLen) + kvn_LibProfilePbLenFieldLen(kSampleValue, ValueLen);
    ForEachLabel(S.m_Labels, ThreadKey, Thread,
                 [&](int Key, int Str) { Len += kvn_LibProfilePbLenFieldLen(kSampleLabel, LabelLen(Key, Str)); });

    m_Pb.LenField(kProfileSample, Len);
    m_Pb.LenField(kSampleLocationId, LocLen);
    ForEachLocation(Stack, [&](int Id) { m_Pb.Varint(Id); });
    m_Pb.LenField(kSampleValue, ValueLen);
    m_Pb.Varint(Cnt);
    m_Pb.Varint(Wall);
    ForEachLabel(S.m_Labels, ThreadKey, Thread, [&](int Key, int Str) {
      m_Pb.LenField(kSampleLabel, LabelLen(Key, Str));
      m_Pb.VarintField(kLabelKey, Key);
      m_Pb.VarintField(kLabelStr, Str);
    });
  }
  // The location ids of Stack, innermost first; the idle location for a root.
  template <class Fn>
  void ForEachLocation(const CallNode &Stack, Fn Location) const {
    const int *Ids = m_LocationOf.GetPtr();
    if (Stack.m_Parent == nullptr) return Location(Ids[Stack.m_Index]);
    for (const CallNode *N = &Stack; N->m_Parent != nullptr; N = N->m_Parent) Location(Ids[N->m_Index]);
  }
  static size_t LabelLen(int Key, int Str) {
    return kvn_LibProfilePbVarintFieldLen(kLabelKey, Key) + kvn_LibProfilePbVarintFieldLen(kLabelStr, Str);
  }

  kvn_CLibProfileGzipOut m_Out;
  kvn_CLibProfilePbWriter<kvn_CLibProfileGzipOut> m_Pb;
  SampleLabels m_Labels;                            ///< the labels of the frame being walked
  kvn_CUtilMemPoolArray<PprofSample *> m_SamplesOf;  ///< by node index: the samples of its stack; null when none
  kvn_CUtilTree<NameId *> m_NameIds;                ///< the distinct names, by their characters
  kvn_CUtilMemPoolArray<const char *> m_Names;      ///< the distinct names, by id - 1
  kvn_CUtilMemPoolArray<int> m_LocationOf;          ///< by node index: the location id of its name, once numbered
  bool m_HasIdle = false;                           ///< a thread has samples without names: the idle location is written
};

}  // namespace

bool kvn_LibProfileWritePprof(kvn_CLibProfileCollect &Collect, kvn_CUtilMemPool *Pool,
                              const kvn_CLibProfileWriteOut &Out) {
  PprofWriter W(Out);
  Collect.WalkFrames(Pool, W);
  return W.Finish();
}
