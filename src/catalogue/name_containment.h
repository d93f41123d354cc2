#pragma once

// "Is this name part of that one?" asked of many short names (catalogue product names) and a
// few texts that may be very long (manual filter names, written by hand and up to the filter
// file's size). Both answers take time linear in the lengths involved, never in their product
// or in the square of a text's length.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pelko {

// Texts indexed for the question "does this string occur in one of them?", asked while a
// catalogue is read. Byte-wise; building takes linear time and, at most, about 10 bytes of
// memory per byte of the texts, 6 of which stay. The texts total less than 4 GiB.
class SubstringIndex {
 public:
  explicit SubstringIndex(std::span<const std::string_view> texts);

  // True when `part` occurs in at least one text; the empty string occurs in every text,
  // the empty one included. Takes time in `part`'s length times the log of the texts'.
  // Safe to call from several threads at once.
  bool ContainedInAny(std::string_view part) const;

 private:
  // Compares the suffix at `start` with `part`: below zero when the suffix sorts first, zero
  // when `part` is its prefix, above zero otherwise.
  int CompareSuffix(std::uint32_t start, std::string_view part) const;

  bool anyText_ = false;
  // The texts one after another, a byte b as b + 1 and each text ended by 0, so that no
  // string of bytes matches across the end of a text.
  std::vector<std::uint16_t> symbols_;
  std::vector<std::uint32_t> suffixes_;  // the positions of symbols_ in the order of their suffixes
};

// Names indexed for the question "which of them occur in this text?", asked once per
// filter of the names of the records a read kept. Byte-wise; repeated names allowed.
class NameFinder {
 public:
  explicit NameFinder(std::span<const std::string_view> names);

  // The positions (in the constructor's list, in increasing order) of the names that occur
  // in `text`; the empty name occurs in every text. Takes time in the text's length, plus
  // the number of names, plus the number found times its log.
  std::vector<std::size_t> FoundIn(std::string_view text) const;

 private:
  // The node after `node` reads `byte`: the longest suffix of its name plus `byte` that
  // is a node (the root for none).
  std::uint32_t Next(std::uint32_t node, unsigned char byte) const;

  // The trie of the names, node 0 the root (the empty name), with failure links.
  std::vector<std::uint32_t> rootChildren_;  // by byte; the root itself for none
  std::vector<std::uint32_t> edgeStart_;     // per node, where its children start in the two below
  std::vector<unsigned char> edgeByte_;      // the children's bytes, in byte order per node
  std::vector<std::uint32_t> edgeChild_;     // the children
  std::vector<std::uint32_t> fail_;          // the longest proper suffix that is a node
  std::vector<std::uint32_t> nextEnd_;       // the longest proper suffix that ends a name, or none
  std::vector<std::uint32_t> endIndex_;      // per node, its number among the name-ending nodes, or none
  std::vector<std::size_t> firstName_;       // per name-ending node, the first name ending there
  std::vector<std::size_t> nextName_;        // per name, the next one equal to it, or none
};

}  // namespace pelko
