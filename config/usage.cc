// Help as text and as JSON, and the current options for the configuration
// report.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>

#include "config/config.h"
#include "xnet/quote.h"

namespace zq::config {
namespace {

// Pads with spaces up to width; a string already at least that long is returned unchanged.
std::string PadTo(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

// Returns pointers to the options in options_ order, leaving out names listed in hidden_ unless
// showAll is set.
std::vector<const Config::Option*> Config::Listed(bool showAll) const {
  std::vector<const Option*> out;
  for (const auto& [name, o] : options_) {  // the map keeps names ascending
    if (!showAll && std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end()) continue;
    out.push_back(&o);
  }
  return out;
}

// A sensitive option's text is never written out, default or current.
std::string Config::Shown(const Option& o, const std::string& text) const {
  // An empty text is returned as it is, so an unset sensitive option shows as empty rather than as
  // the mask.
  if (IsSensitive(o.name) && !text.empty()) return kSensitiveText;
  return text;
}

void Config::Usage(bool showAll) const {
  const auto listed = Listed(showAll);
  std::string out = Name + " is " + Synopsis + "\n\n";
  for (const Option* o : listed) {
    std::string line = "  -" + o->name + "=" + xnet::Quote(Shown(*o, o->defValue));
    // Column 31 is where the description starts. A line like "  -port=\"8034\"" (14 chars) is
    // padded to 30; a longer one breaks, and the next line is indented 30 spaces before the
    // description.
    if (line.size() <= 30) {
      line = PadTo(line, 30);
    } else {
      line += "\n" + std::string(30, ' ');
    }
    out += line + " " + o->usage + "\n";
  }
  // The header pads "  Flag" to 31 so that "Current value" lines up with the values below, which
  // start after "  -", a 27-wide name and a space (3+27+1 = 31).
  out += "\n" + PadTo("  Flag", 31) + "Current value\n" + std::string(44, '-') + "\n";
  for (const Option* o : listed) {
    // Unlike Shown, the current value of a sensitive option is masked even when it is empty.
    const std::string current = IsSensitive(o->name) ? std::string(kSensitiveText) : o->value->String();
    out += "  -" + PadTo(o->name, 27) + " " + xnet::Quote(current) + "\n";
  }
  *out_ << out;
  out_->flush();
}

void Config::UsageJSON(bool showAll, bool indent) const {
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  doc["options"] = nlohmann::ordered_json::array();
  for (const Option* o : Listed(showAll)) {
    nlohmann::ordered_json opt;
    opt["name"] = o->name;
    opt["description"] = o->usage;
    opt["default"] = Shown(*o, o->defValue);
    // The scope key appears only in the full listing, since otherwise every listed option is
    // public.
    if (showAll) {
      const bool hidden = std::find(hidden_.begin(), hidden_.end(), o->name) != hidden_.end();
      opt["scope"] = hidden ? "hidden" : "public";
    }
    doc["options"].push_back(std::move(opt));
  }
  // Invalid UTF-8 in a text is replaced rather than thrown on.
  const std::string text =
      indent ? doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
             : doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  *out_ << text << "\n";
  out_->flush();
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [name, o] : options_) {
    CurrentOption c;
    c.Sensitive = IsSensitive(name);
    const std::string text = o.value->String();
    // The mask here is the literal "secret", not kSensitiveText; an empty value is reported as
    // empty.
    c.Value = c.Sensitive && !text.empty() ? "secret" : text;
    c.Source = SourceOf(name);
    out.emplace(name, std::move(c));
  }
  return out;
}

}  // namespace zq::config
