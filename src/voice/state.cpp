/*
 * Builds the shared voice state from the launch settings; the assistant page starts out as not
 * ready.
 */
#include "voice/state.hpp"

#include <utility>

namespace dornix::voice {

VoiceState::VoiceState(std::filesystem::path data_dir, bool pending_cli, bool wayland, LanguageQuery prefers_spanish)
    : data_dir(std::move(data_dir)),
      activation(ActivationState{false, pending_cli}),
      wayland(wayland),
      prefers_spanish(std::move(prefers_spanish)) {}

}  // namespace dornix::voice
