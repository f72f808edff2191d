#include "station/cli/station_config.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// A configuration is a few dozen lines; anything much larger is not one.
constexpr size_t kMaxLines = 100000;
constexpr size_t kMaxLineChars = 4096;

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!word.empty()) words.push_back(Lower(word));
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

bool SetKey(PanelSettings& settings, const std::string& key, const std::string& value) {
  std::optional<std::string>* slot = key == "host"               ? &settings.host
                                     : key == "port"             ? &settings.port
                                     : key == "serial"           ? &settings.serial
                                     : key == "baud"             ? &settings.baud
                                     : key == "name"             ? &settings.name
                                     : key == "timeout"          ? &settings.timeout
                                     : key == "password_file"    ? &settings.passwordFile
                                     : key == "password_command" ? &settings.passwordCommand
                                     : key == "tls"              ? &settings.tls
                                     : key == "cacert"           ? &settings.cacert
                                                                 : nullptr;
  if (slot == nullptr) return false;
  *slot = value;
  return true;
}

void Over(std::optional<std::string>& mine, const std::optional<std::string>& fallback) {
  if (!mine) mine = fallback;
}

}  // namespace

std::string StationConfigPath() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/station/config";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != 0) {
    return std::string(home) + "/.config/station/config";
  }
  return "";
}

std::string KnownPanelsPath() {
  std::string config = StationConfigPath();
  return config.empty() ? "" : config.substr(0, config.size() - 6) + "known_panels";
}

std::optional<StationConfig> ReadStationConfig(const std::string& path, std::string& error) {
  StationConfig config;
  if (path.empty()) return config;
  std::ifstream in(path);
  if (!in) return config;
  config.path = path;
  enum class In { kNone, kDefaults, kPanel, kGroup } in_section = In::kNone;
  std::string section;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    auto fail = [&](const std::string& why) {
      error = path + ":" + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    if (number > kMaxLines || line.size() > kMaxLineChars)
      return fail("too long for a configuration");
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail("a section header ends with ']'");
      std::vector<std::string> words = Words(line.substr(1, line.size() - 2));
      if (words.size() == 1 && words[0] == "defaults") {
        in_section = In::kDefaults;
      } else if (words.size() == 2 && (words[0] == "panel" || words[0] == "group")) {
        in_section = words[0] == "panel" ? In::kPanel : In::kGroup;
        section = words[1];
        if (in_section == In::kPanel) config.panels[section];
        if (in_section == In::kGroup) config.groups[section];
      } else {
        return fail("sections are [defaults], [panel NAME] and [group NAME]");
      }
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) return fail("expected KEY = VALUE");
    std::string key = Lower(Trim(line.substr(0, equals)));
    std::string value = Trim(line.substr(equals + 1));
    switch (in_section) {
      case In::kNone:
        return fail("a setting before any section");
      case In::kGroup:
        if (key != "panels") return fail("a group has only \"panels\"");
        config.groups[section] = Words(value);
        break;
      case In::kDefaults:
      case In::kPanel: {
        PanelSettings& target =
            in_section == In::kDefaults ? config.defaults : config.panels[section];
        if (!SetKey(target, key, value)) return fail("unknown setting \"" + key + "\"");
        break;
      }
    }
  }
  for (const auto& [group, members] : config.groups) {
    for (const std::string& member : members) {
      if (!config.panels.contains(member)) {
        error = path + ": group " + group + " names panel " + member + ", which has no section";
        return std::nullopt;
      }
    }
  }
  return config;
}

std::optional<PanelSettings> PanelNamed(const StationConfig& config, const std::string& name) {
  auto found = config.panels.find(Lower(name));
  if (found == config.panels.end()) return std::nullopt;
  PanelSettings settings = found->second;
  const PanelSettings& d = config.defaults;
  // A panel that names its own line takes neither kind of line from the defaults.
  if (!settings.host && !settings.serial) {
    Over(settings.host, d.host);
    Over(settings.serial, d.serial);
  }
  Over(settings.port, d.port);
  Over(settings.baud, d.baud);
  Over(settings.name, d.name);
  Over(settings.timeout, d.timeout);
  Over(settings.passwordFile, d.passwordFile);
  Over(settings.passwordCommand, d.passwordCommand);
  Over(settings.tls, d.tls);
  Over(settings.cacert, d.cacert);
  return settings;
}
