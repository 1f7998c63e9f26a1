"""The save requests the durability tests make: a copy of running to
startup and of startup to running at given sizes, and a delete of startup,
each with the content before it and what the target holds after it."""

import os

import netconf_pipe as nc

DELETE_STARTUP = "<delete-config><target><startup/></target></delete-config>"


class Scenario:
    """One request and the content before it: the source's content, the
    old content of the target, and what the target holds after the request
    (None: no file)."""

    def __init__(self, name, operation, source, target, size):
        self.name = name
        self.operation = operation
        self.source = source
        self.target = target
        self.source_data = os.urandom(size)
        self.old = os.urandom(size // 3 + 123)
        self.new = None if source is None else self.source_data


def scenarios(up_sizes, down_sizes, make=Scenario):
    """Copies running to startup at each of up_sizes, startup to running at
    each of down_sizes, then a delete of startup."""
    def kib(size):
        return "%d KiB" % (size // 1024)
    copy_up = nc.copy_config("running", "startup")
    copy_down = nc.copy_config("startup", "running")
    found = [make("copy running to startup, " + kib(size), copy_up, "running.xml",
                  "startup.xml", size) for size in up_sizes]
    found += [make("copy startup to running, " + kib(size), copy_down, "startup.xml",
                   "running.xml", size) for size in down_sizes]
    found.append(make("delete startup", DELETE_STARTUP, None, "startup.xml", 10240))
    return found
