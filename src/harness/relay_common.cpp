#include "harness/relay_common.hpp"

#include "common/pytext.hpp"
#include "harness/server.hpp"

namespace harness {

std::string decode_utf8_ignore(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t len = 1;
    const char32_t cp = common::decode_at(bytes, pos, len);
    // An invalid byte decodes as U+FFFD of length 1; a real U+FFFD takes 3 bytes.
    if (!(cp == 0xFFFD && len == 1)) out.append(bytes.substr(pos, len));
    pos += len;
  }
  return out;
}

void start_turn_task(ProxyApp* app, boost::asio::any_io_executor executor, common::net::Task<void> task) {
  if (app) {
    _spawn(*app, std::move(task));
    return;
  }
  common::net::spawn(std::move(executor), std::move(task));
}

}  // namespace harness
