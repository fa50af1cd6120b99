// ini_driver [--defaults MAP.json] FILE
//
// Loads FILE into a fresh configuration object (over the defaults map, when
// given) exactly as the command group does, and prints what the object then
// holds as one JSON document: the sections, the raw default and section
// values, and every value as read through each section's view (interpolated),
// or {"error": "<kind>"} when loading fails. Status 0 whenever a result was
// printed; 2 for bad usage, 1 for an unreadable or invalid map.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "nerio/utils/config.hpp"

namespace {

using nerio::text::Json;
using nerio::utils::ConfigParser;

// Builds the map with integers too large for 64 bits keeping their exact
// digits (as text, which is also their text form) instead of turning into
// floats.
class MapReader : public nlohmann::detail::json_sax_dom_parser<Json> {
  public:
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;
    explicit MapReader(Json& root) : Base(root, true) {}
    bool number_float(Json::number_float_t val, const Json::string_t& s) {
        if (s.find_first_of(".eE") == Json::string_t::npos) {
            Json::string_t digits = s;
            return Base::string(digits);
        }
        return Base::number_float(val, s);
    }
};

int usage() {
    std::cerr << "usage: ini_driver [--defaults MAP.json] FILE\n";
    return 2;
}

Json values_of(ConfigParser& config, const std::string& section) {
    Json out = Json::object();
    auto view = config[section];
    for (const auto& key : view.keys()) {
        try {
            out[key] = view[key];
        } catch (const nerio::InterpolationError& e) {
            out[key] = Json{{"error", e.kind()}};
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string defaults_path, file;
    bool have_defaults = false, have_file = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--defaults") {
            if (++i >= argc || have_defaults) return usage();
            defaults_path = argv[i];
            have_defaults = true;
        } else if (arg.rfind("--defaults=", 0) == 0) {
            if (have_defaults) return usage();
            defaults_path = arg.substr(11);
            have_defaults = true;
        } else if (arg == "--") {
            if (i + 2 != argc || have_file) return usage();
            file = argv[++i];
            have_file = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage();
        } else {
            if (have_file) return usage();
            file = arg;
            have_file = true;
        }
    }
    if (!have_file) return usage();

    Json defaults;
    if (have_defaults) {
        std::ifstream in(defaults_path, std::ios::binary);
        if (!in) {
            std::cerr << "ini_driver: cannot read " << defaults_path << "\n";
            return 1;
        }
        std::stringstream buf;
        buf << in.rdbuf();
        const std::string text = buf.str();
        MapReader reader(defaults);
        bool ok = false;
        try {
            ok = Json::sax_parse(text, &reader);
        } catch (const std::exception& e) {
            std::cerr << "ini_driver: " << e.what() << "\n";
        }
        if (!ok || !defaults.is_object()) {
            std::cerr << "ini_driver: " << defaults_path << " is not a JSON object\n";
            return 1;
        }
    }

    ConfigParser config;  // not AppConfig(): nothing else may have filled it
    Json result = Json::object();
    try {
        if (have_defaults) config.read_dict(defaults);
        config.read(file);

        const auto sections = config.sections();
        result["sections"] = sections;
        Json defaults_raw = Json::object();
        for (const auto& [k, v] : config.raw_items("DEFAULT")) defaults_raw[k] = v;
        result["defaults"] = defaults_raw;
        Json raw = Json::object();
        for (const auto& s : sections) {
            Json items = Json::object();
            for (const auto& [k, v] : config.raw_items(s)) items[k] = v;
            raw[s] = items;
        }
        result["raw"] = raw;
        Json values = Json::object();
        values["DEFAULT"] = values_of(config, "DEFAULT");
        for (const auto& s : sections) values[s] = values_of(config, s);
        result["values"] = values;
    } catch (const nerio::Error& e) {
        std::cerr << "ini_driver: " << e.kind() << ": " << e.what() << "\n";
        result = Json{{"error", e.kind()}};
    }
    std::cout << result.dump() << "\n";
    std::cout.flush();
    return std::cout ? 0 : 1;
}
