#include "catalogue/name_containment.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace pelko {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kNoName = std::numeric_limits<std::size_t>::max();

// Below this length a plain comparison sort is quicker than induced sorting.
constexpr std::size_t kPlainSortBelow = 16;

// One level of SortSuffixes: the text, whose symbols carry in their top bit whether the
// suffix there is smaller than the suffix after it (S) or larger (L), and how many of each
// symbol there are. The end of the text sorts before every symbol. Keeping the type in the
// symbol saves a byte per symbol, and an access where the inductions jump around the text.
// Loops index plain arrays: the sanitizer builds run without inlining, and there every call
// per symbol would count.
template <class Symbol>
class SuffixLevel {
 public:
  static constexpr Symbol kSmaller = Symbol{1} << (8 * sizeof(Symbol) - 1);

  // Marks the types in `text`, whose symbols are below `alphabet` (at most kSmaller).
  SuffixLevel(Symbol* text, std::uint32_t n, std::uint32_t alphabet)
      : text_(text), n_(n), counts_(alphabet, 0), bucket_(alphabet, 0) {
    std::uint32_t* counts = counts_.data();
    ++counts[text[n - 1]];
    for (std::uint32_t i = n - 1; i-- > 0;) {
      ++counts[text[i]];
      const Symbol next = text[i + 1] & ~kSmaller;
      if (text[i] < next || (text[i] == next && (text[i + 1] & kSmaller) != 0)) text[i] |= kSmaller;
    }
  }
  ~SuffixLevel() {
    for (std::uint32_t i = 0; i < n_; ++i) text_[i] &= static_cast<Symbol>(~kSmaller);
  }
  SuffixLevel(const SuffixLevel&) = delete;
  SuffixLevel& operator=(const SuffixLevel&) = delete;

  // The text with the types marked. An S suffix after an L one is a leftmost S suffix;
  // these are sorted first.
  const Symbol* Text() const { return text_; }

  // Per symbol, where its bucket of suffixes starts (or ends) in the suffix array.
  std::uint32_t* Buckets(bool ends) {
    std::uint32_t sum = 0;
    for (std::size_t c = 0; c < counts_.size(); ++c) {
      sum += counts_[c];
      bucket_[c] = ends ? sum : sum - counts_[c];
    }
    return bucket_.data();
  }

  // Sorts every suffix from the leftmost-S suffixes already in `sa` at the ends of their
  // buckets (in order within a bucket); all other entries are kNone.
  void Induce(std::uint32_t* sa) {
    const Symbol* text = text_;
    const std::uint32_t n = n_;
    std::uint32_t* heads = Buckets(false);
    // The end of the text comes first, and the suffix before it is an L suffix.
    sa[heads[text[n - 1]]++] = n - 1;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t j = sa[i];
      if (j == kNone || j == 0) continue;
      const Symbol before = text[j - 1];
      if ((before & kSmaller) == 0) sa[heads[before]++] = j - 1;
    }
    std::uint32_t* tails = Buckets(true);
    for (std::uint32_t i = n; i-- > 0;) {
      const std::uint32_t j = sa[i];
      if (j == kNone || j == 0) continue;
      const Symbol before = text[j - 1];
      if ((before & kSmaller) != 0) sa[--tails[before & ~kSmaller]] = j - 1;
    }
  }

  // Whether the substrings from the leftmost-S positions `a` and `b` up to the next such
  // position are equal in symbols and types. The one that runs into the end is unique.
  bool SameLeftmostSubstring(std::uint32_t a, std::uint32_t b) const {
    const Symbol* text = text_;
    for (std::uint32_t d = 0;; ++d) {
      if (a + d == n_ || b + d == n_) return false;
      if (text[a + d] != text[b + d]) return false;
      if (d > 0) {
        const bool endA = (text[a + d] & kSmaller) != 0 && (text[a + d - 1] & kSmaller) == 0;
        const bool endB = (text[b + d] & kSmaller) != 0 && (text[b + d - 1] & kSmaller) == 0;
        if (endA || endB) return endA && endB;
      }
    }
  }

 private:
  Symbol* text_;
  std::uint32_t n_;
  std::vector<std::uint32_t> counts_;
  std::vector<std::uint32_t> bucket_;
};

// Fills `sa` with the start positions of the `n` suffixes of `text` in sorted order, a
// shorter suffix first when it is a prefix of a longer one. Symbols are below `alphabet`,
// which leaves the top bit free: the text is used as scratch and left as it was.
// Induced sorting: linear time, and besides `sa` a bucket table per level, the smaller
// problem of each level living in `sa` itself.
template <class Symbol>
void SortSuffixes(Symbol* text, std::uint32_t n, std::uint32_t alphabet, std::uint32_t* sa) {
  if (n < kPlainSortBelow) {
    std::iota(sa, sa + n, 0u);
    std::sort(sa, sa + n, [&](std::uint32_t a, std::uint32_t b) {
      return std::lexicographical_compare(text + a, text + n, text + b, text + n);
    });
    return;
  }
  SuffixLevel<Symbol> level(text, n, alphabet);
  constexpr Symbol kSmaller = SuffixLevel<Symbol>::kSmaller;
  const Symbol* typed = level.Text();
  const auto leftmost = [typed](std::uint32_t i) {
    return (typed[i] & kSmaller) != 0 && (typed[i - 1] & kSmaller) == 0;
  };

  // Sort the leftmost-S substrings: placed in any order, one induction sorts them.
  std::fill(sa, sa + n, kNone);
  {
    std::uint32_t* tails = level.Buckets(true);
    for (std::uint32_t i = n; i-- > 1;) {
      if (leftmost(i)) sa[--tails[typed[i] & ~kSmaller]] = i;
    }
  }
  level.Induce(sa);
  std::uint32_t m = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t j = sa[i];
    if (j > 0 && leftmost(j)) sa[m++] = j;
  }
  if (m == 0) return;  // no S suffix at all: the induction from the end sorted everything

  // Name each substring by its rank among distinct ones, keeping the names in text order
  // at m + position / 2 (leftmost-S positions are at least 2 apart, and m <= n / 2), then
  // move them to the end of `sa`: the shorter text whose suffixes order the leftmost-S ones.
  std::fill(sa + m, sa + n, kNone);
  std::uint32_t names = 0;
  std::uint32_t previous = kNone;
  for (std::uint32_t i = 0; i < m; ++i) {
    const std::uint32_t position = sa[i];
    if (previous == kNone || !level.SameLeftmostSubstring(previous, position)) ++names;
    previous = position;
    sa[m + position / 2] = names - 1;
  }
  for (std::uint32_t i = n, j = n; i-- > m;) {
    if (sa[i] != kNone) sa[--j] = sa[i];
  }
  std::uint32_t* reduced = sa + (n - m);
  if (names < m) {
    SortSuffixes<std::uint32_t>(reduced, m, names, sa);
  } else {
    for (std::uint32_t i = 0; i < m; ++i) sa[reduced[i]] = i;
  }

  // Back from the shorter text's suffixes to positions, in sorted order, then induce the rest.
  for (std::uint32_t i = 1, j = 0; i < n; ++i) {
    if (leftmost(i)) reduced[j++] = i;
  }
  for (std::uint32_t i = 0; i < m; ++i) sa[i] = reduced[sa[i]];
  std::fill(sa + m, sa + n, kNone);
  std::uint32_t* tails = level.Buckets(true);
  for (std::uint32_t i = m; i-- > 0;) {
    const std::uint32_t position = sa[i];
    sa[i] = kNone;  // its place is at or after i, so nothing unread is overwritten
    sa[--tails[typed[position] & ~kSmaller]] = position;
  }
  level.Induce(sa);
}

}  // namespace

SubstringIndex::SubstringIndex(std::span<const std::string_view> texts) : anyText_(!texts.empty()) {
  std::size_t total = 0;
  for (std::string_view text : texts) total += text.size() + 1;
  if (total >= kNone) throw std::length_error("SubstringIndex: texts of 4 GiB or more");
  symbols_.resize(total);
  std::uint16_t* symbol = symbols_.data();
  for (std::string_view text : texts) {
    const char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
      *symbol++ = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) + 1);
    }
    *symbol++ = 0;  // the end of a text
  }
  suffixes_.resize(symbols_.size());
  SortSuffixes(symbols_.data(), static_cast<std::uint32_t>(symbols_.size()), 257, suffixes_.data());
}

int SubstringIndex::CompareSuffix(std::uint32_t start, std::string_view part) const {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (start + i == symbols_.size()) return -1;
    const std::uint16_t have = symbols_[start + i];
    const auto want = static_cast<std::uint16_t>(static_cast<unsigned char>(part[i]) + 1);
    if (have != want) return have < want ? -1 : 1;
  }
  return 0;
}

bool SubstringIndex::ContainedInAny(std::string_view part) const {
  if (!anyText_) return false;
  const auto first = std::partition_point(suffixes_.begin(), suffixes_.end(),
                                          [&](std::uint32_t start) { return CompareSuffix(start, part) < 0; });
  return first != suffixes_.end() && CompareSuffix(*first, part) == 0;
}

NameFinder::NameFinder(std::span<const std::string_view> names) : nextName_(names.size(), kNoName) {
  // Inserted in sorted order, a name shares with the previous one the path of their common
  // prefix, so the trie is built without looking children up.
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  std::vector<std::uint32_t> parent{kNone};
  std::vector<unsigned char> byte{0};
  std::vector<std::size_t> lastName;  // per name-ending node index, the last name ending there
  endIndex_.push_back(kNone);
  std::vector<std::uint32_t> path{0};  // the nodes of the previous name, root first
  std::string_view previous;
  for (const std::size_t index : order) {
    const std::string_view name = names[index];
    const std::size_t common =
        std::mismatch(name.begin(), name.end(), previous.begin(), previous.end()).first - name.begin();
    path.resize(common + 1);
    for (std::size_t d = common; d < name.size(); ++d) {
      if (parent.size() >= kNone) throw std::length_error("NameFinder: names of 4 GiB or more");
      const auto node = static_cast<std::uint32_t>(parent.size());
      parent.push_back(path.back());
      byte.push_back(static_cast<unsigned char>(name[d]));
      endIndex_.push_back(kNone);
      path.push_back(node);
    }
    const std::uint32_t end = path.back();
    if (endIndex_[end] == kNone) {
      endIndex_[end] = static_cast<std::uint32_t>(firstName_.size());
      firstName_.push_back(index);
      lastName.push_back(index);
    } else {
      nextName_[lastName[endIndex_[end]]] = index;  // equal names keep their list order
      lastName[endIndex_[end]] = index;
    }
    previous = name;
  }

  // Children of each node side by side, by byte: nodes were numbered depth first and each
  // node's children in byte order, so a stable sort by parent is enough.
  const auto nodes = static_cast<std::uint32_t>(parent.size());
  std::vector<std::uint32_t> children(nodes - 1);
  std::iota(children.begin(), children.end(), 1u);
  std::stable_sort(children.begin(), children.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return parent[a] < parent[b]; });
  edgeStart_.assign(nodes + 1, 0);
  for (const std::uint32_t child : children) ++edgeStart_[parent[child] + 1];
  std::partial_sum(edgeStart_.begin(), edgeStart_.end(), edgeStart_.begin());
  edgeByte_.reserve(children.size());
  edgeChild_.reserve(children.size());
  for (const std::uint32_t child : children) {
    edgeByte_.push_back(byte[child]);
    edgeChild_.push_back(child);
  }
  rootChildren_.assign(256, 0);
  for (std::uint32_t e = edgeStart_[0]; e < edgeStart_[1]; ++e) rootChildren_[edgeByte_[e]] = edgeChild_[e];

  // Failure links in breadth-first order: a node's depends only on shallower nodes.
  fail_.assign(nodes, 0);
  nextEnd_.assign(nodes, kNone);
  std::vector<std::uint32_t> queue{0};
  queue.reserve(nodes);
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const std::uint32_t node = queue[q];
    if (node != 0) {
      const std::uint32_t up = parent[node];
      fail_[node] = up == 0 ? 0 : Next(fail_[up], byte[node]);
      const std::uint32_t f = fail_[node];
      nextEnd_[node] = endIndex_[f] != kNone ? f : nextEnd_[f];
    }
    for (std::uint32_t e = edgeStart_[node]; e < edgeStart_[node + 1]; ++e) queue.push_back(edgeChild_[e]);
  }
}

std::uint32_t NameFinder::Next(std::uint32_t node, unsigned char b) const {
  const std::uint32_t* edgeStart = edgeStart_.data();
  const unsigned char* edgeByte = edgeByte_.data();
  while (node != 0) {
    std::uint32_t low = edgeStart[node];
    std::uint32_t high = edgeStart[node + 1];
    while (low < high) {
      const std::uint32_t middle = low + (high - low) / 2;
      if (edgeByte[middle] < b) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    if (low < edgeStart[node + 1] && edgeByte[low] == b) return edgeChild_[low];
    node = fail_[node];
  }
  return rootChildren_[b];
}

std::vector<std::size_t> NameFinder::FoundIn(std::string_view text) const {
  std::vector<std::size_t> found;
  // A name-ending node reported once stops the walk along the shorter names ending at the
  // same place: those were all reported with it, so each name costs once per text.
  std::vector<std::uint8_t> reported(firstName_.size(), 0);
  const auto report = [&](std::uint32_t node) {
    for (; node != kNone; node = nextEnd_[node]) {
      const std::uint32_t end = endIndex_[node];
      if (reported[end] != 0) return;
      reported[end] = 1;
      for (std::size_t name = firstName_[end]; name != kNoName; name = nextName_[name]) found.push_back(name);
    }
  };
  const std::uint32_t* endIndex = endIndex_.data();
  const std::uint32_t* nextEnd = nextEnd_.data();
  const std::uint8_t* seen = reported.data();
  std::uint32_t node = 0;
  report(endIndex[0] != kNone ? 0 : kNone);
  const char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    node = Next(node, static_cast<unsigned char>(bytes[i]));
    const std::uint32_t end = endIndex[node] != kNone ? node : nextEnd[node];
    if (end != kNone && seen[endIndex[end]] == 0) report(end);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace pelko
