// The configuration file: the reader over the text, the record written back and read
// again, and the loader's preparation of the file (placeholders, environment
// references, the id made safe for file names) through a real file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "app/ConfigurationLoader.h"
#include "config/JsonConvert.h"
#include "config/ZentrailServer.h"

namespace {

const std::string& scratchPath() { return Fuzz::scratchFile("/tmp/zt-fuzz-config"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fuzz::setUpProcess();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ConfigurationObjects::ZentrailServer server;
  const ConfigurationObjects::ServerReadResult result = ConfigurationObjects::readZentrailServerText(text, server);
  if (!result.ok) return 0;

  // What was read is written and read again without a fatal issue.
  nlohmann::json written;
  ConfigurationObjects::to_json(written, server);
  const std::string dumped = ConfigurationObjects::JsonConvert::dumpOrEmptyObject(written, 2);
  ConfigurationObjects::ZentrailServer reread;
  if (!ConfigurationObjects::readZentrailServerText(dumped, reread).ok) std::abort();

  FILE* file = std::fopen(scratchPath().c_str(), "wb");
  if (file == nullptr) std::abort();
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  ConfigurationObjects::ZentrailServer loaded;
  loadConfiguration(scratchPath(), loaded, ConfigurationOverrides{}, "fuzz");
  return 0;
}
