/*
 * Collects what the page shows into one plain UiState and then writes it as JSON by appending to a
 * single string. get_state does the slow work first (settings, stored key, the search for Blender,
 * autostart) and then copies the shared records under their locks. serialize_ui_state works on
 * that copy alone, so it needs no lock. Text passes through put_text, which repairs and quotes it.
 */
#include "app/ui_state.hpp"

#include <cmath>
#include <mutex>

#include "app/update_status.hpp"
#include "blender/blender.hpp"
#include "foundation/json_text.hpp"
#include "platform/credentials.hpp"

namespace corvane {

namespace {

void put_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void put_text(std::string& out, std::string_view text) { out += json_text::quote(valid_utf8(text)); }

void put_number(std::string& out, double value) {
  // JSON has no form for infinity or NaN, so either would make the whole text unreadable to the
  // page.
  out += std::isfinite(value) ? json_text::number(value) : "null";
}

// The comma goes before a key, so each object's first key must pass `first`: "busy" then "text"
// gives {"busy":…,"text":…}. Keys are written without escaping and must be plain names.
void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void put_texts(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    put_text(out, texts[i]);
  }
  out += ']';
}

}  // namespace

std::string valid_utf8(std::string_view text) { return json_text::lossy_utf8(text); }

UiState get_state(AppContext& app) {
  UiState state;
  const Settings settings = settings_snapshot(*app.shared);

  // The key itself is dropped at once; without an e-mail the store is not asked.
  state.logged_in = !settings.email.empty() && read_api_key(settings.server).has_value();

  // The search looks at the disk, so it too belongs before the locks. The path stays empty when
  // nothing is found.
  if (auto blender = find_blender(settings.blender)) state.blender_path = valid_utf8(blender->string());
  state.running = app.shared->running.load();

  // Asked before the locks below are taken: the answer comes from the disk,
  // and no shared lock is held across file work.
  const bool autostart = app.autostart && app.autostart->is_enabled();

  {
    // Holding all five at once makes the copied records belong to one moment. Code that takes more
    // than one of these mutexes must keep this order, or two threads can each wait for the other.
    std::lock_guard status_lock(app.shared->status_mutex);
    std::lock_guard log_lock(app.shared->log_mutex);
    std::lock_guard submit_lock(app.submitter->state_mutex);
    std::lock_guard update_lock(app.update->mutex);
    std::lock_guard download_lock(app.download->mutex);
    state.status = app.shared->status;
    state.log.assign(app.shared->log.begin(), app.shared->log.end());
    state.submit = app.submitter->state;
    state.version = CORVANE_VERSION;
    state.update = app.update->text;
    state.blender_download.busy = app.download->busy.load();
    state.blender_download.text = app.download->text;
  }  // released in reverse order of taking

  state.server = settings.server;
  state.email = settings.email;
  state.name = settings.name;
  // Tells that a path is set, not that it works: a chosen path that doesn't exist gives true here
  // with an empty blender_path.
  state.blender_chosen = !settings.blender.empty();
  state.use_gpu = settings.use_gpu;
  state.idle_only = settings.idle_only;
  state.idle_minutes = settings.idle_minutes;
  state.score = settings.score;
  state.device = settings.device;
  state.autostart = autostart;
  state.notify = settings.notify;
  return state;
}

std::string serialize_ui_state(const UiState& state) {
  std::string out;
  // A rough size to avoid repeated growth, not a limit: 200 log lines reserve 1024 + 200 * 96 =
  // 20224 bytes, and longer text still fits.
  out.reserve(1024 + state.log.size() * 96);
  out += '{';
  put_key(out, "logged_in", true);
  put_bool(out, state.logged_in);
  put_key(out, "server");
  put_text(out, state.server);
  put_key(out, "email");
  put_text(out, state.email);
  put_key(out, "name");
  put_text(out, state.name);
  put_key(out, "running");
  put_bool(out, state.running);

  put_key(out, "status");
  out += '{';
  // A nested object starts its own comma sequence, hence `first` again; the next outer key after
  // the closing brace takes a comma as usual.
  put_key(out, "state", true);
  put_text(out, state.status.state);
  put_key(out, "text");
  put_text(out, state.status.text);
  put_key(out, "blender");
  put_text(out, state.status.blender);
  put_key(out, "chunks_done");
  out += std::to_string(state.status.chunks_done);
  put_key(out, "tokens");
  put_number(out, state.status.tokens);
  out += '}';

  put_key(out, "log");
  put_texts(out, state.log);
  put_key(out, "blender_path");
  put_text(out, state.blender_path);
  put_key(out, "blender_chosen");
  put_bool(out, state.blender_chosen);
  put_key(out, "use_gpu");
  put_bool(out, state.use_gpu);
  put_key(out, "idle_only");
  put_bool(out, state.idle_only);
  put_key(out, "idle_minutes");
  out += std::to_string(state.idle_minutes);
  put_key(out, "score");
  // Both a missing score and a non-finite one reach the page as null.
  if (state.score) {
    put_number(out, *state.score);
  } else {
    out += "null";
  }
  put_key(out, "device");
  put_text(out, state.device);

  put_key(out, "submit");
  out += '{';
  put_key(out, "state", true);
  put_text(out, state.submit.state);
  put_key(out, "text");
  put_text(out, state.submit.text);
  put_key(out, "missing");
  put_texts(out, state.submit.missing);
  put_key(out, "progress");
  put_number(out, state.submit.progress);
  put_key(out, "job_id");
  out += state.submit.job_id ? std::to_string(*state.submit.job_id) : "null";
  out += '}';

  put_key(out, "version");
  put_text(out, state.version);
  put_key(out, "update");
  put_text(out, state.update);
  put_key(out, "autostart");
  put_bool(out, state.autostart);
  put_key(out, "notify");
  put_bool(out, state.notify);

  put_key(out, "blender_download");
  out += '{';
  put_key(out, "busy", true);
  put_bool(out, state.blender_download.busy);
  put_key(out, "text");
  put_text(out, state.blender_download.text);
  out += '}';

  out += '}';
  return out;
}

CommandOutcome get_state_command(AppContext& app) {
  return answer_json_text(serialize_ui_state(get_state(app)));
}

}  // namespace corvane
