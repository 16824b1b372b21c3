/*
 * Turns the manifest's text into the update offered to one target, an empty optional when there is
 * nothing newer, or an error naming the first problem found. The version comparison comes last, so
 * a malformed manifest is reported even when its release is old. Entries for other targets are not
 * examined.
 */
#include "update/manifest.hpp"

#include <nlohmann/json.hpp>

#include "web/url.hpp"

namespace dornix::update {

namespace {

using json = nlohmann::json;

// A missing key and a JSON null both give an empty optional; a value of another type, such as a
// number, is an error.
base::Expected<std::optional<std::string>> optional_text(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return base::Error{std::string("the release manifest's `") + key + "` is not a text"};
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

base::Expected<std::optional<Update>> parse_release_manifest(std::string_view text, std::string_view target,
                                                             const base::SemVer& running) {
  // With exceptions turned off by the last argument, bad text yields a discarded value, which the
  // next line tests.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Error{"the release manifest is not valid JSON"};
  if (!doc.is_object()) return base::Error{"the release manifest is not a JSON object"};

  auto version_it = doc.find("version");
  if (version_it == doc.end() || !version_it->is_string())
    return base::Error{"the release manifest has no `version` text"};
  const std::string version = version_it->get<std::string>();
  auto offered = base::SemVer::parse(version);
  if (!offered) return base::Error{"the release manifest's version `" + version + "` is not a semantic version"};

  auto notes = optional_text(doc, "notes");
  if (!notes) return notes.failure();
  auto date = optional_text(doc, "pub_date");
  if (!date) return date.failure();

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return base::Error{"the release manifest has no `platforms` object"};
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object())
    return base::Error{"the release manifest offers nothing for " + std::string(target)};
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string())
    return base::Error{"the release manifest's " + std::string(target) + " entry has no `url` text"};
  if (signature == entry->end() || !signature->is_string())
    return base::Error{"the release manifest's " + std::string(target) + " entry has no `signature` text"};
  auto parsed = web::parse_url(url->get<std::string>());
  if (!parsed || parsed->scheme != "https" || parsed->host.empty())
    return base::Error{"the release manifest's package address is not an https address"};

  // An equal version is no update either: with 1.4.0 running, an offered 1.4.0 compares as 0 and
  // gives nothing, while 1.4.1 goes on.
  if (offered->compare(running) <= 0) return std::optional<Update>{};

  Update update;
  update.version = version;
  update.current_version = running.to_string();
  update.body = std::move(*notes);
  update.date = std::move(*date);
  update.target = std::string(target);
  // Stores the address as the parser writes it out, so what is kept is the form whose scheme and
  // host were checked.
  update.download_url = parsed->href();
  update.signature = signature->get<std::string>();
  return std::optional<Update>(std::move(update));
}

}  // namespace dornix::update
