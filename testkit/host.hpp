// What a program beside the library needs from the operating system: its own folder,
// whether a stream is a terminal, the path separator, loading a library by its path, and
// TCP sockets with a poller (the monitor's page).
// vqtool, the benchmarks and the tests take these from the kit, so that nothing outside
// the library reaches into its sources for them.
#pragma once

#include "platform/dynamic_library.hpp"
#include "platform/platform.hpp"
#include "platform/socket.hpp"
#include "platform/system_error.hpp"

namespace vq::kit {

using platform::DynamicLibrary;
using platform::HostProgramFolder;
using platform::IsTerminal;
using platform::PathDelimiter;

using platform::IsDottedIPv4;
using platform::SocketPoller;
using platform::TcpConnection;
using platform::TcpListener;
namespace syserr = platform::syserr;

}  // namespace vq::kit
