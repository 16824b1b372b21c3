/*
 * Supplies the Windows value for the platform record's system name.
 */
#include "voice/commands.hpp"

namespace dornix::voice {

const std::string_view kVoiceOs = "windows";

}  // namespace dornix::voice
