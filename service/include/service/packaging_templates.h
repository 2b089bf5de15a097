// Templates of the files registration installs (systemd unit, bus policy,
// activation files). Placeholders: @EXECUTABLE@, @CLIENT_GROUP@.
#pragma once

namespace service {

extern const char* const kUnitTemplate;
extern const char* const kPolicyTemplate;
extern const char* const kSystemActivationTemplate;
extern const char* const kSessionActivationTemplate;
extern const char* const kSysusersTemplate;

}  // namespace service
