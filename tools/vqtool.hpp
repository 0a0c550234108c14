// Shared parts of vqtool's commands.
#pragma once

#include <string>
#include <vector>

#include "vq_api.hpp"

namespace vqtool {

using Args = std::vector<std::string>;

// Loads the library next to the program, from VQ_LIBRARY, or through the system's search.
bool LoadLibrary(VqApi& api, std::string& error);

int CmdStream(VqApi& api, const Args& args);
int CmdSend(VqApi& api, const Args& args);
int CmdEmulate(VqApi& api, const Args& args);
int CmdList(VqApi& api, const Args& args);
int CmdServe(VqApi& api, const Args& args);
int CmdBridge(VqApi& api, const Args& args);
int CmdStability(VqApi& api, const Args& args);
int CmdMonitor(VqApi& api, const Args& args);

// Parses "85 42 01", "854201" or "85,42,01" into bytes; false on anything else.
bool ParseHexBytes(const std::string& text, std::string& bytes);

}  // namespace vqtool
