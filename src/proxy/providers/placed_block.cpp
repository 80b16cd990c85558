/*
 * Keeps recently placed blocks in one process-wide list, most recently used first, so that a
 * repeated block is neither marked nor escaped again. A lookup needs the same kind, text, hash and
 * stamp; the maker runs only on a miss. Callers share the result through a shared_ptr, so a block
 * pushed out of the list lives on while a request still holds it. Each block also passes one spare
 * copy of its content round through `lend` and `give_back`, under its own mutex.
 */
#include "proxy/providers/placed_block.hpp"

#include <array>

#include "common/json_text.hpp"

namespace proxy::providers {

namespace {

// As many blocks as conversations of different projects may be open at
// once on a workstation; a block is a few kilobytes.
constexpr std::size_t PLACED_BLOCKS_KEPT = 8;

std::string literal_of(std::string_view content) {
  std::string written;
  common::append_json_string(written, content, false);
  return written;
}

struct Kept {
  std::string kind, text, hash, stamp;
  std::shared_ptr<const PlacedBlock> placed;
};

class PlacedBlocks {
 public:
  std::shared_ptr<const PlacedBlock> get(std::string_view kind, std::string_view text, std::string_view hash,
                                         std::string_view stamp, const PlacedContent& make) {
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < count_; ++i) {
        Kept& k = kept_[i];
        // The text is compared as well as the hash, so two blocks with one hash never share an
        // entry.
        if (k.hash == hash && k.stamp == stamp && k.kind == kind && k.text.size() == text.size() && k.text == text) {
          // Most recently used first.
          for (std::size_t j = i; j > 0; --j) std::swap(kept_[j], kept_[j - 1]);
          return kept_[0].placed;
        }
      }
    }
    // Made outside the lock: the count that decides the padding reads the
    // whole block.
    Kept made{std::string(kind), std::string(text), std::string(hash), std::string(stamp),
              std::make_shared<const PlacedBlock>(make(text, hash))};
    auto placed = made.placed;
    std::lock_guard lock(mutex_);
    if (count_ < kept_.size()) ++count_;
    // Frees slot 0 by moving each entry back by one; with all 8 slots in use, the least recently
    // used entry, in slot 7, is overwritten.
    for (std::size_t j = count_ - 1; j > 0; --j) kept_[j] = std::move(kept_[j - 1]);
    kept_[0] = std::move(made);
    return placed;
  }

 private:
  std::mutex mutex_;
  std::array<Kept, PLACED_BLOCKS_KEPT> kept_;
  std::size_t count_ = 0;
};

PlacedBlocks& placed_blocks() {
  static PlacedBlocks blocks;
  return blocks;
}

}  // namespace

// Relies on the declaration order of the members: content_ has to be set before written_ and
// spare_ read it.
PlacedBlock::PlacedBlock(std::string content)
    : content_(std::move(content)), written_(literal_of(content_)), spare_(content_) {}

std::string PlacedBlock::lend() const {
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      std::string lent = std::move(spare_);
      // A moved-from string has no guaranteed value, and an empty spare is what tells both methods
      // that the copy is out.
      spare_.clear();
      return lent;
    }
  }
  return content_;
}

void PlacedBlock::give_back(std::string&& text) const {
  if (text.size() != content_.size() || text != content_) return;
  std::lock_guard lock(mutex_);
  if (spare_.empty()) spare_ = std::move(text);
}

std::shared_ptr<const PlacedBlock> placed_block(std::string_view kind, std::string_view block_text,
                                                std::string_view block_hash, std::string_view stamp,
                                                const PlacedContent& make) {
  return placed_blocks().get(kind, block_text, block_hash, stamp, make);
}

}  // namespace proxy::providers
