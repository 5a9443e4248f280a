#!/usr/bin/env python3
"""The built agent when the process can make no more threads: requests that
get none fail alone and the agent serves on."""
import resource
import socket

import agent_case
from agent_case import AgentCase
from providers_test import conn


def address_space(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize")


class OutOfThreads(AgentCase):
    def test_requests_without_a_thread_fail_alone(self):
        # A provider that takes connections and never answers holds each
        # listing request on its thread.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(1024)
        self.addCleanup(silent.close)
        slow = conn("ollama", "Silent", "http://127.0.0.1:%d" % silent.getsockname()[1])

        # The database and the HTTP client are set up before the limit.
        self.agent.result("localModels.list")
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        refusing = conn("ollama", "Closed", "http://127.0.0.1:%d" % closed.getsockname()[1])
        closed.close()
        self.agent.error("models.list", {"connection": refusing})

        pid = self.agent.process.pid
        unlimited = resource.prlimit(pid, resource.RLIMIT_AS)
        # Room for a few more thread stacks, not for sixty.
        resource.prlimit(pid, resource.RLIMIT_AS, (address_space(pid) + (40 << 20), unlimited[1]))
        ids = [self.agent.send("models.list", {"connection": slow}) for _ in range(60)]
        refused = self.agent.wait_for(lambda line: line.get("type") == "error" and line.get("id") in ids)
        self.assertEqual(refused["message"], "Could not start this request: Resource temporarily unavailable")

        # The requests that run are cancelled; then, still under the limit,
        # the next request is answered.
        for id in ids:
            self.agent.cancel(id)
        self.agent.result("localModels.list")
        resource.prlimit(pid, resource.RLIMIT_AS, unlimited)
        status, err = self.agent.close()
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    agent_case.main()
