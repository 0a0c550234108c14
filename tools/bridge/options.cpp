/*
 * Turns the words after `bridge mqtt` into a TBridgeOptions in two steps. AddBridgeOptions
 * declares every option on a CLI11 app: most values go straight into the options, while those that
 * still need reading (connection words, broker, QoS, batch size and age) go into a
 * TBridgeCommandLine, and per-option checks reject a bad broker or prefix during the parse.
 * FinishBridgeOptions must run after the parse: it builds the connection text, splits the broker
 * into host and port and applies every rule that ties several options together. ParseBridgeOptions
 * runs both over a plain argument list.
 */
#include "bridge/options.hpp"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <limits>

namespace vqtool::bridge {

namespace {

// The whole text must be consumed by strtod and lie in [low, high]: "1883" gives true, "18x" stops
// at 'x' and gives false, and "" is refused even though strtod yields 0 for it.
bool ToNumber(const std::string& text, double low, double high, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == '\0' && out >= low && out <= high;
}

// Trace: "[::1]:1883" has ']' at 4 and its last ':' at 5, so port 1883 and host "::1". "::1" has
// no bracket and two colons, so no port. "[::1]" has its last ':' before ']', so no port. Without
// a port, o.port keeps its value, which by default is 0.
bool ParseBroker(const std::string& text, TBridgeOptions& o, std::string& error) {
  std::string host = text;
  // "[::1]:1883" names an IPv6 host with a port; a bare IPv6 address has no port.
  const auto bracket = text.find(']');
  const auto colon = text.rfind(':');
  const bool hasPort = colon != std::string::npos &&
                       (bracket == std::string::npos ? text.find(':') == colon : colon > bracket);
  if (hasPort) {
    double port = 0;
    // ToNumber accepts "1883.5"; the cast comparison refuses any port with a fraction.
    if (!ToNumber(text.substr(colon + 1), 1, 65535, port) || port != static_cast<int>(port)) {
      error = "not a broker port: " + text;
      return false;
    }
    o.port = static_cast<int>(port);
    host = text.substr(0, colon);
  }
  // Brackets are stripped only when something lies between them.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // ":1883" ends here with an empty host.
  if (host.empty()) {
    error = "no broker host in " + text;
    return false;
  }
  o.host = host;
  return true;
}

// The prefix starts every topic (PREFIX/reports, PREFIX/cmd). A trailing '/' would give
// "PREFIX//reports", and '+' or '#' are MQTT wildcards that a topic to publish on may not hold.
bool ValidPrefix(const std::string& prefix) {
  return !prefix.empty() && prefix.back() != '/' && prefix.find_first_of("+#") == std::string::npos &&
         prefix.find('\0') == std::string::npos;
}

}  // namespace

void AddBridgeOptions(CLI::App& app, TBridgeOptions& o, TBridgeCommandLine& line) {
  // Each check returns an empty string when the value is fine and the reason otherwise; the
  // Validator passes that string on to CLI11.
  auto text = [](auto check) {
    return CLI::Validator([check](std::string& v) { return check(v); }, "");
  };
  app.add_option("CONNECTION", line.connectionWords, "what to open (default DemoData); words are joined with blanks");
  app.add_option("--broker", line.broker, "the broker, HOST or HOST:PORT ([::1]:1883 for IPv6)")
      ->required()
      ->type_name("HOST[:PORT]")
      ->check(text([](const std::string& v) {
        // The broker is parsed into a throwaway so the check writes nothing; FinishBridgeOptions
        // parses it again into the real options.
        TBridgeOptions probe;
        std::string error;
        return ParseBroker(v, probe, error) ? std::string() : error;
      }));
  app.add_option("--topic", o.prefix, "the topic prefix: PREFIX/reports, PREFIX/events, PREFIX/cmd ...")
      ->required()
      ->type_name("PREFIX")
      ->check(text([](const std::string& v) {
        return ValidPrefix(v) ? std::string() : "a prefix without wildcards and without a trailing '/': " + v;
      }));
  // QoS stays text here so that IsMember can restrict it to "0" or "1"; FinishBridgeOptions turns
  // it into a number.
  app.add_option("--qos", line.qos, "quality of service of every message (default 1)")
      ->check(CLI::IsMember({"0", "1"}))
      ->type_name("0|1");
  // --batch and --batch-ms land in vectors so that "not given" (empty) can be told apart from a
  // given value; FinishBridgeOptions chooses its defaults on that.
  app.add_option("--batch", line.batch, "up to N report lines a message (default 1)")
      ->expected(1)
      ->check(CLI::Range(std::size_t{1}, std::size_t{100000}))
      ->type_name("N");
  app.add_option("--batch-ms", line.batchMs, "send a gathered message once its first line is MS ms old")
      ->expected(1)
      ->check(CLI::Range(0.0, 60000.0))
      ->type_name("MS");
  app.add_option("--queue", o.queue,
                 "messages kept while the broker is away (default 10000); beyond, the oldest are dropped and\n"
                 "reported as an event")
      ->check(CLI::Range(std::size_t{1}, std::size_t{10000000}))
      ->type_name("N");
  app.add_flag("--records", o.records, "publish 512-byte records under PREFIX/records instead of lines");
  app.add_flag("--allow-commands", o.allowCommands, "send commands published to PREFIX/cmd to the card");
  // TakeAll keeps every --cmd in order, and each takes exactly one word.
  app.add_option("--cmd", o.commands, "send a command (hexadecimal) once the source is open (repeatable)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false)
      ->type_name("HEX");
  app.add_flag("--tls", o.tls, "connect with TLS (port 8883 unless given)");
  app.add_option("--cafile", o.caFile, "TLS: the certificates to trust (implies --tls)")->type_name("F");
  app.add_option("--cert", o.certFile, "TLS: the client certificate (implies --tls, wants --key)")->type_name("F");
  app.add_option("--key", o.keyFile, "TLS: the client key (implies --tls, wants --cert)")->type_name("F");
  app.add_option("--username", o.username, "broker login")->type_name("U");
  app.add_option("--password", o.password, "broker password (VQ_MQTT_PASSWORD also gives it)")->type_name("P");
  app.add_option("--client-id", o.clientId, "the bridge's client id (default vqtool-bridge-PREFIX)")->type_name("ID");
  app.add_option("--seconds", o.seconds, "stop after S seconds")
      ->check(CLI::Range(0.0, std::numeric_limits<double>::max()))
      ->type_name("S");
  app.add_option("--drain-seconds", o.drainSeconds, "at the end, wait up to S s for the queue to reach the broker")
      ->check(CLI::Range(0.0, 3600.0))
      ->type_name("S");
}

// Runs only after a successful parse; it returns false with the first broken rule in error.
bool FinishBridgeOptions(const TBridgeCommandLine& line, TBridgeOptions& o, std::string& error) {
  if (!line.connectionWords.empty()) {
    o.connection.clear();
    // {"DemoData", "LOOP_FOR_EVER"} becomes "DemoData LOOP_FOR_EVER"; with no words, the default
    // connection stays.
    for (const auto& w : line.connectionWords) o.connection += (o.connection.empty() ? "" : " ") + w;
  }
  if (!ParseBroker(line.broker, o, error)) return false;
  o.qos = line.qos == "0" ? 0 : 1;
  // Any TLS file turns TLS on, so BrokerPort then answers 8883 when no port was given.
  if (!o.caFile.empty() || !o.certFile.empty() || !o.keyFile.empty()) o.tls = true;
  // Exactly one of the two files given is refused.
  if (o.certFile.empty() != o.keyFile.empty()) {
    error = "--cert and --key go together";
    return false;
  }
  const bool haveBatchItems = !line.batch.empty();
  if (haveBatchItems) o.batchItems = line.batch.front();
  // The milliseconds are truncated: 2.7 becomes 2 and 0.5 becomes 0, and 0 counts as no age.
  if (!line.batchMs.empty()) o.batchAge = std::chrono::milliseconds(static_cast<long long>(line.batchMs.front()));
  // --batch-ms alone gathers by time; --batch alone still sends a part-filled message soon.
  if (o.batchAge.count() > 0 && !haveBatchItems) o.batchItems = 1000;
  if (haveBatchItems && o.batchAge.count() == 0 && o.batchItems > 1) o.batchAge = std::chrono::milliseconds(100);
  // A password given on the command line wins over VQ_MQTT_PASSWORD.
  if (o.password.empty()) {
    if (const char* env = std::getenv("VQ_MQTT_PASSWORD")) o.password = env;
  }
  if (!o.password.empty() && o.username.empty()) {
    error = "--password needs --username";
    return false;
  }
  // Prefix "lab/card1" gives the id "vqtool-bridge-lab/card1".
  if (o.clientId.empty()) o.clientId = "vqtool-bridge-" + o.prefix;
  return true;
}

bool ParseBridgeOptions(const std::vector<std::string>& args, TBridgeOptions& o, std::string& error) {
  CLI::App app("bridge mqtt");
  TBridgeCommandLine line;
  AddBridgeOptions(app, o, line);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    error = e.what();
    return false;
  }
  return FinishBridgeOptions(line, o, error);
}

}  // namespace vqtool::bridge
