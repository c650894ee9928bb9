// The platform services handed to the application, built once by the executable (or lm-invoke)
// and passed by reference: no singletons.
#pragma once

namespace lm::platform {

class Clock;
class CredentialStore;
class MachineInfo;
class RandomSource;

struct Platform {
  Clock* clock = nullptr;
  RandomSource* random = nullptr;
  MachineInfo* machine = nullptr;
  CredentialStore* credentials = nullptr;
};

}  // namespace lm::platform
