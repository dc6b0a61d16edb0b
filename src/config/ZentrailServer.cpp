/*
 * Reads a configuration file whole, parses it as JSON and reads the document into the server
 * record; a failing stage returns its reason and stops the chain.
 */
#include "config/ZentrailServer.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ConfigurationObjects {

ZT_CONFIG_RECORD_GENERIC_IO(ZentrailServer)

ServerReadResult readZentrailServer(const nlohmann::json& document, ZentrailServer& server)
{
    ServerReadResult result;
    readRecord(document, server, ReadContext(&result.issues));
    // Any fatal issue fails the read, naming the first one; the server stays filled and every
    // issue is still returned for logging.
    for (const auto& issue : result.issues) {
        if (issue.fatal) {
            result.error = "unusable value in an access restriction: " + issue.text();
            return result;
        }
    }
    // Non-fatal issues alone still count as success.
    result.ok = true;
    return result;
}

ServerReadResult readZentrailServerText(std::string_view text, ZentrailServer& server)
{
    std::string parseError;
    auto document = JsonConvert::parseDocument(text, &parseError);
    if (!document) {
        ServerReadResult result;
        result.error = "invalid JSON: " + parseError;
        return result;
    }
    return readZentrailServer(*document, server);
}

ServerReadResult readZentrailServerFile(const std::string& path, ZentrailServer& server)
{
    // Binary mode keeps the bytes unchanged for the parser, without newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ServerReadResult result;
        result.error = "cannot open '" + path + "': " + std::strerror(errno);
        return result;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        ServerReadResult result;
        result.error = "cannot read '" + path + "'";
        return result;
    }
    return readZentrailServerText(content.str(), server);
}

}  // namespace ConfigurationObjects
