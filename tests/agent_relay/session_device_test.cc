// The session refuses a job addressed to another device, busy or idle, and runs none of it.
#include <gtest/gtest.h>

#include "lm-relay/relay_session.h"

namespace lm::relay {
namespace {

std::string dump(const std::vector<SessionAction>& actions) {
  std::string out;
  for (const auto& action : actions) {
    if (auto* send = std::get_if<SendText>(&action)) {
      auto message = json::parse_relaxed(send->text);
      out += (*message)["type"].get<std::string>();
      if (message->contains("code")) out += ":" + (*message)["code"].get<std::string>();
    } else if (std::holds_alternative<StartJob>(action)) {
      out += "start";
    } else {
      out += "other";
    }
    out += " ";
  }
  return out;
}

SessionInput job_for(std::string job_id, std::string device_id) {
  AgentJob job;
  job.job_id = std::move(job_id);
  job.device_id = std::move(device_id);
  job.tool = "claude";
  return SessionJob{std::move(job)};
}

TEST(SessionDevice, JobsForAnotherDeviceAreRefused) {
  struct Case {
    std::string_view name;
    std::string own, job_device;
    bool running;
    std::string want;
  } cases[] = {
      {"own device", "dev-1", "dev-1", false, "job_accepted agent_event start "},
      {"no device named", "dev-1", "", false, "job_accepted agent_event start "},
      {"another device", "dev-1", "dev-2", false, "agent_error:WRONG_DEVICE "},
      {"compared byte for byte", "dev-1", "DEV-1", false, "agent_error:WRONG_DEVICE "},
      {"another device while busy", "dev-1", "dev-2", true, "agent_error:WRONG_DEVICE "},
      {"own device while busy", "dev-1", "dev-1", true, "agent_error:BUSY "},
      {"no own id: nothing refused", "", "dev-2", false, "job_accepted agent_event start "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState state{c.running ? std::optional<std::string>("j-0") : std::nullopt, c.own};
    EXPECT_EQ(dump(handle_session_input(state, job_for("j-1", c.job_device), 0)), c.want);
    const bool accepted = c.want.starts_with("job_accepted");
    EXPECT_EQ(state.running_job_id,
              accepted ? std::optional<std::string>("j-1")
                       : (c.running ? std::optional<std::string>("j-0") : std::nullopt));
  }
}

} // namespace
} // namespace lm::relay
