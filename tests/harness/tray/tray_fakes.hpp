// A loopback stand-in for the core API as the tray sees it: each path
// answers a scripted status and body; requests are recorded.
#pragma once

#include "support/table_server.hpp"

namespace traytest {

using FakeTrayCore = testsupport::TableServer;

}  // namespace traytest
