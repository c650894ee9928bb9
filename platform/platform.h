// The platform services handed to the application, built once by the executable (or lm-invoke)
// and passed by reference: no singletons. A null member means the service is absent in this
// host (lm-invoke has no windows); commands answer a clear error then.
#pragma once

namespace lm::platform {

class Clock;
class CredentialStore;
class FsScope;
class HardwareKeyStore;
class MachineInfo;
class PageEvents;
class ProcessLauncher;
class RandomSource;
class SingleInstance;
class UrlOpener;
class WindowHost;

struct Platform {
  Clock* clock = nullptr;
  RandomSource* random = nullptr;
  MachineInfo* machine = nullptr;
  CredentialStore* credentials = nullptr;
  HardwareKeyStore* hardware_keys = nullptr;
  WindowHost* windows = nullptr;
  PageEvents* events = nullptr;
  ProcessLauncher* processes = nullptr;
  FsScope* fs_scope = nullptr; // absent without a shell (lm-invoke): nothing to seed
  UrlOpener* url_opener = nullptr;
  SingleInstance* single_instance = nullptr; // absent: every launch runs on its own
};

} // namespace lm::platform
