#include "bridge/options.hpp"

#include <cstdlib>
#include <limits>

namespace vqtool::bridge {

const char* const kBridgeUsage =
    "bridge mqtt CONNECTION --broker HOST[:PORT] --topic PREFIX [OPTIONS]\n"
    "                                 publish a source's reports to an MQTT broker\n"
    "         --qos 0|1              quality of service of every message (default 1)\n"
    "         --batch N              up to N report lines a message (default 1)\n"
    "         --batch-ms MS          send a gathered message once its first line is MS ms old\n"
    "         --queue N              messages kept while the broker is away (default 10000);\n"
    "                                 beyond, the oldest are dropped and reported as an event\n"
    "         --records              publish 512-byte records under PREFIX/records instead of lines\n"
    "         --allow-commands       send commands published to PREFIX/cmd to the card\n"
    "         --cmd HEX              send a command once the source is open (repeatable)\n"
    "         --tls                  connect with TLS (port 8883 unless given)\n"
    "         --cafile F, --cert F, --key F   TLS trust and client certificate\n"
    "         --username U, --password P      broker login (VQ_MQTT_PASSWORD also gives P)\n"
    "         --client-id ID         the bridge's client id (default vqtool-bridge-PREFIX)\n"
    "         --seconds S            stop after S seconds\n"
    "         --drain-seconds S      at the end, wait up to S s for the queue to reach the broker";

namespace {

bool ToNumber(const std::string& text, double low, double high, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == '\0' && out >= low && out <= high;
}

bool ParseBroker(const std::string& text, TBridgeOptions& o, std::string& error) {
  std::string host = text;
  // "[::1]:1883" names an IPv6 host with a port; a bare IPv6 address has no port.
  const auto bracket = text.find(']');
  const auto colon = text.rfind(':');
  const bool hasPort = colon != std::string::npos &&
                       (bracket == std::string::npos ? text.find(':') == colon : colon > bracket);
  if (hasPort) {
    double port = 0;
    if (!ToNumber(text.substr(colon + 1), 1, 65535, port) || port != static_cast<int>(port)) {
      error = "not a broker port: " + text;
      return false;
    }
    o.port = static_cast<int>(port);
    host = text.substr(0, colon);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    error = "no broker host in " + text;
    return false;
  }
  o.host = host;
  return true;
}

bool ValidPrefix(const std::string& prefix) {
  return !prefix.empty() && prefix.back() != '/' && prefix.find_first_of("+#") == std::string::npos &&
         prefix.find('\0') == std::string::npos;
}

}  // namespace

bool ParseBridgeOptions(const std::vector<std::string>& args, TBridgeOptions& o, std::string& error) {
  bool haveConnection = false;
  bool haveBatchItems = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string v;
    auto value = [&] {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      v = args[++i];
      return true;
    };
    auto number = [&](double low, double high, double& out) {
      if (!value()) return false;
      if (ToNumber(v, low, high, out)) return true;
      error = a + ": not a number in range: " + v;
      return false;
    };
    double n = 0;
    if (a == "--broker") {
      if (!value() || !ParseBroker(v, o, error)) return false;
    } else if (a == "--topic") {
      if (!value()) return false;
      if (!ValidPrefix(v)) {
        error = "--topic wants a prefix without wildcards and without a trailing '/': " + v;
        return false;
      }
      o.prefix = v;
    } else if (a == "--qos") {
      if (!number(0, 1, n)) return false;
      if (n != 0 && n != 1) {
        error = "--qos is 0 or 1";
        return false;
      }
      o.qos = static_cast<int>(n);
    } else if (a == "--batch") {
      if (!number(1, 100000, n)) return false;
      o.batchItems = static_cast<std::size_t>(n);
      haveBatchItems = true;
    } else if (a == "--batch-ms") {
      if (!number(0, 60000, n)) return false;
      o.batchAge = std::chrono::milliseconds(static_cast<long long>(n));
    } else if (a == "--queue") {
      if (!number(1, 10000000, n)) return false;
      o.queue = static_cast<std::size_t>(n);
    } else if (a == "--seconds") {
      if (!number(0, std::numeric_limits<double>::max(), o.seconds)) return false;
    } else if (a == "--drain-seconds") {
      if (!number(0, 3600, o.drainSeconds)) return false;
    } else if (a == "--cmd") {
      if (!value()) return false;
      o.commands.push_back(v);
    } else if (a == "--records") {
      o.records = true;
    } else if (a == "--allow-commands") {
      o.allowCommands = true;
    } else if (a == "--tls") {
      o.tls = true;
    } else if (std::string* file = a == "--cafile" ? &o.caFile
                                   : a == "--cert" ? &o.certFile
                                   : a == "--key"  ? &o.keyFile
                                                   : nullptr) {
      if (!value()) return false;
      *file = v;
      o.tls = true;
    } else if (std::string* text = a == "--username"    ? &o.username
                                   : a == "--password"  ? &o.password
                                   : a == "--client-id" ? &o.clientId
                                                        : nullptr) {
      if (!value()) return false;
      *text = v;
    } else if (!a.empty() && a[0] == '-') {
      error = "unknown option " + a;
      return false;
    } else if (!haveConnection) {
      o.connection = a;
      haveConnection = true;
    } else {
      o.connection += " " + a;  // connection strings may hold blanks (" LOOP_FOR_EVER")
    }
  }
  if (o.host.empty() || o.prefix.empty()) {
    error = "--broker and --topic are required";
    return false;
  }
  if (o.certFile.empty() != o.keyFile.empty()) {
    error = "--cert and --key go together";
    return false;
  }
  // --batch-ms alone gathers by time; --batch alone still sends a part-filled message soon.
  if (o.batchAge.count() > 0 && !haveBatchItems) o.batchItems = 1000;
  if (haveBatchItems && o.batchAge.count() == 0 && o.batchItems > 1) o.batchAge = std::chrono::milliseconds(100);
  if (o.password.empty()) {
    if (const char* env = std::getenv("VQ_MQTT_PASSWORD")) o.password = env;
  }
  if (!o.password.empty() && o.username.empty()) {
    error = "--password needs --username";
    return false;
  }
  if (o.clientId.empty()) o.clientId = "vqtool-bridge-" + o.prefix;
  return true;
}

}  // namespace vqtool::bridge
