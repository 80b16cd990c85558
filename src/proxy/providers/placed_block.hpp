// The head block as the chat road places it, made once and kept: a
// conversation's requests open with the same block on every call, so its
// marked text, the count that decides its padding and its JSON literal are
// the same every time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace proxy::providers {

/// A placed block: the text of the message that carries it (the block
/// marked, padded when the shim pads it) and that text's JSON string
/// literal (quotes included, non-ASCII kept).
class PlacedBlock {
 public:
  explicit PlacedBlock(std::string content);

  const std::string& content() const { return content_; }
  const std::string& written() const { return written_; }

  /// The content for one request's message: the spare copy kept here,
  /// taken over while no other request holds it, else a new copy.
  std::string lend() const;
  /// Takes back a text `lend` handed out once the request is done with it;
  /// a text of other bytes, or one while the spare is here, is dropped.
  void give_back(std::string&& text) const;

 private:
  std::string content_;
  std::string written_;
  mutable std::mutex mutex_;
  mutable std::string spare_;
};

/// What makes a placed block's content from the block's text and hash.
using PlacedContent = std::function<std::string(std::string_view block_text, std::string_view block_hash)>;

/// The placed form of block `block_text` (hash `block_hash`, stamped
/// `stamp`) as shim `kind` places it: the one kept for the same four, else
/// made from `make` and kept. The last few made are kept.
std::shared_ptr<const PlacedBlock> placed_block(std::string_view kind, std::string_view block_text,
                                                std::string_view block_hash, std::string_view stamp,
                                                const PlacedContent& make);

}  // namespace proxy::providers
