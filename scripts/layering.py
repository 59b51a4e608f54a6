#!/usr/bin/env python3
"""The layering check of the test command.

Configures the tree (no build) into build-layering/ (or $LAYERING_BUILD_DIR)
with every target there is, the fuzz targets among them, and checks:

  links     every file that a target compiles, and every header of ours that
            it reaches, includes only what the target links: headers of its
            own and of the libraries it links or that those pass on
            (PUBLIC), and those of the outside libraries it links;
  detail    a header in a package's detail/ folder is included only from
            inside that package;
  platform  the shared code of the programs (every file that kelm and kelm-ui
            build from the libraries they link, but the *_linux files)
            includes no system header of POSIX or Linux and no *_linux.h,
            and calls no POSIX function;
  fds       a shared header passes no descriptor as a plain int: a socket,
            pipe or file is a util::UniqueFd (or a reference to one).

Names every violation and exits 1 when there is one. Fast: a configure and a
read of the sources, some ten seconds.
"""

import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("LAYERING_BUILD_DIR", os.path.join(ROOT, "build-layering")))
PROGRAMS = ("kelm", "kelm-ui")
# The owner of descriptors, which holds one as the system's int.
FD_TYPE_HEADER = "util/unique_fd.h"

# The headers of outside libraries, by the first part of their path, and the
# targets any of which brings them (libnice's, GTK's and WebKit's headers
# include GLib's).
GLIB = {"PkgConfig::GLIB", "PkgConfig::NICE", "PkgConfig::GTK3", "PkgConfig::WEBKIT"}
OUTSIDE = {
    "gtest": {"GTest::gtest", "GTest::gmock"},
    "gmock": {"GTest::gmock"},
    "benchmark": {"benchmark::benchmark"},
    "nlohmann": {"nlohmann_json::nlohmann_json"},
    "spdlog": {"spdlog::spdlog"},
    "fmt": {"fmt::fmt"},
    "sodium.h": {"PkgConfig::SODIUM"},
    "zlib.h": {"ZLIB::ZLIB"},
    "curl": {"CURL::libcurl"},
    "openssl": {"OpenSSL::SSL", "OpenSSL::Crypto"},
    "CLI": {"CLI11::CLI11"},
    "grpcpp": {"gRPC::grpc++"},
    "grpc": {"gRPC::grpc", "gRPC::grpc++"},
    "google": {"protobuf::libprotobuf"},
    "nice": {"PkgConfig::NICE"},
    "glib.h": GLIB,
    "glib-object.h": GLIB,
    "glib-unix.h": GLIB,
    "gio": GLIB,
    "gtk": {"PkgConfig::GTK3", "PkgConfig::WEBKIT"},
    "webkit2": {"PkgConfig::WEBKIT"},
    "netlink": {"PkgConfig::LIBNL_ROUTE"},
}

# System headers that only POSIX or Linux have.
POSIX_HEADERS = re.compile(
    r"^(unistd|fcntl|poll|pthread|signal|sched|dirent|pwd|grp|termios|dlfcn|spawn|syslog|netdb"
    r"|ifaddrs|pty|glib-unix)\.h$|^(sys|netinet|arpa|net|linux|gio/gunix\w*)/"
)
# POSIX functions that C and C++ do not have. Written ::name(, any of
# them is a call of the system's; written plainly, those that the standard
# headers declare too on this system (<ctime>, <cstdlib>, <cstdio>,
# <cstring>, <csignal>), which no header check catches.
POSIX_CALLS = (
    "accept accept4 bind chmod chown close closedir connect dup dup2 dup3 execv execve execvp"
    " fchmod fcntl fdatasync flock fork fstat fsync ftruncate getaddrinfo getegid geteuid getgid"
    " getifaddrs getpid getppid getpwnam getpwuid getsockname getsockopt getuid ioctl isatty"
    " if_nametoindex inet_ntop inet_pton listen lseek lstat mkdir mlock mmap munmap open openat"
    " opendir pipe pipe2 poll prctl pthread_sigmask read readdir readlink recv recvfrom recvmmsg"
    " recvmsg rmdir sched_yield select send sendmmsg sendmsg sendto setns setsid setsockopt"
    " socket socketpair stat symlink sysconf umask uname unlink unshare usleep waitpid write"
).split()
POSIX_IN_STANDARD_HEADERS = (
    "clock_gettime fdopen fileno gmtime_r kill localtime_r mkdtemp mkstemp nanosleep pclose popen"
    " realpath setenv sigaction sigprocmask strerror_r strptime strsignal timegm tzset unsetenv"
).split()
POSIX_CALL = re.compile(
    r"(?<![\w.>:])(?:::(" + "|".join(POSIX_CALLS + POSIX_IN_STANDARD_HEADERS) + r")"
    r"|\b(" + "|".join(POSIX_IN_STANDARD_HEADERS) + r"))\s*\("
)
POSIX_NAMES = re.compile(r"\b(tm_gmtoff|environ)\b")
INT_FD = re.compile(r"\bint\s*&?\s*(\w*(?:_fd|_sock|_socket|Fd|Sock|Socket)|fd|sock|socket)s?\b(?!\s*::)")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
CODE_NOISE = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S
)


def rel(path):
    return os.path.relpath(path, ROOT)


def configure():
    here = os.path.join(ROOT, "scripts", "layering_targets.cmake")
    cmd = [
        "cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_PROJECT_INCLUDE=" + here,
        "-DCMAKE_C_COMPILER=clang", "-DCMAKE_CXX_COMPILER=clang++", "-DKELM_FUZZ=ON",
    ]
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        sys.stdout.write(run.stdout)
        sys.exit("layering: configuring the tree failed")
    with open(os.path.join(BUILD, "layering_targets.json")) as f:
        return json.load(f)


def strip_genex(item):
    """The target of a $<LINK_ONLY:...> item, None for any other expression."""
    m = re.fullmatch(r"\$<LINK_ONLY:([^<>]*)>", item)
    if m:
        return m.group(1)
    return None if "$<" in item else item


class Tree:
    def __init__(self, targets):
        self.targets = targets
        self.owned = {}  # target -> the folders (relative) of its sources
        for name, t in targets.items():
            if t["imported"]:
                continue
            dirs = set()
            for src in t["sources"]:
                path = self.source_path(t, src)
                if path:
                    dirs.add(os.path.dirname(path))
            if not dirs and t["dir"]:
                dirs.add(rel(t["dir"]))  # a library of headers alone
            self.owned[name] = dirs
        self.includes_cache = {}
        self.visible_cache = {}

    def source_path(self, target, src):
        """A source as a path relative to the tree (files generated into the
        build folder as if they stood in the tree), None for an expression."""
        if "$<" in src:
            return None
        path = src if os.path.isabs(src) else os.path.join(target["dir"], src)
        path = os.path.normpath(path)
        if path.startswith(BUILD + os.sep):
            return os.path.relpath(path, BUILD)
        return rel(path)

    def kind(self, name):
        return self.targets[name]["type"]

    def owners(self, header):
        """The targets a header of ours belongs to: the libraries whose
        sources share its folder, or else (and for a test's header) the
        programs that do."""
        folder = os.path.dirname(header)
        found = [n for n, dirs in self.owned.items() if folder in dirs]
        # A package's detail/ folder holds headers alone.
        while not found and os.path.basename(folder) == "detail":
            folder = os.path.dirname(folder)
            found = [n for n, dirs in self.owned.items() if folder in dirs]
        libraries = [n for n in found if self.kind(n) != "EXECUTABLE"]
        if libraries and not header.endswith("_test.h"):
            return libraries
        return [n for n in found if self.kind(n) == "EXECUTABLE"]

    def passes(self, name):
        t = self.targets.get(name)
        if not t:
            return []
        return [i for i in t["passes"] if "$<" not in i]

    def visible(self, name):
        """What a target may include from: itself, what it links, and what
        those pass on."""
        if name in self.visible_cache:
            return self.visible_cache[name]
        seen = {name}
        todo = [strip_genex(i) for i in self.targets[name]["links"]]
        todo += self.passes(name)
        while todo:
            item = todo.pop()
            if not item or item in seen:
                continue
            seen.add(item)
            todo += self.passes(item)
        self.visible_cache[name] = seen
        return seen

    def file_includes(self, path):
        """The includes of a file: (quoted, the header as written)."""
        if path not in self.includes_cache:
            full = self.full_path(path)
            text = open(full, errors="replace").read() if full else ""
            self.includes_cache[path] = [(q == '"', h) for q, h in INCLUDE.findall(text)]
        return self.includes_cache[path]

    def full_path(self, path):
        for base in (ROOT, BUILD):
            full = os.path.join(base, path)
            if os.path.isfile(full):
                return full
        return None

    def closure(self, path):
        """The file and every header of ours that it reaches."""
        seen, todo = [], [path]
        while todo:
            f = todo.pop()
            if f in seen:
                continue
            seen.append(f)
            for quoted, h in self.file_includes(f):
                if quoted and self.full_path(h):
                    todo.append(h)
        return seen


def check_links(tree, problems):
    for name, t in sorted(tree.targets.items()):
        if t["imported"] or t["type"] not in ("EXECUTABLE", "STATIC_LIBRARY", "SHARED_LIBRARY"):
            continue
        vis = tree.visible(name)
        for src in t["sources"]:
            path = tree.source_path(t, src)
            if not path or not re.search(r"\.(cpp|cc|c|h)$", path) or not tree.full_path(path):
                continue
            for f in tree.closure(path):
                # A header the target may not include has been named where
                # it is included; what it includes in turn is not named too.
                if f != path and tree.owners(f) and not vis.intersection(tree.owners(f)):
                    continue
                for quoted, h in tree.file_includes(f):
                    if quoted:
                        # Also a header generated at build time, which a
                        # tree that is only configured does not have yet.
                        owners = tree.owners(h)
                        if owners and not vis.intersection(owners):
                            problems.add(f"links: {name}: {f} includes {h} of "
                                         f"{' or '.join(owners)}, which {name} does not link")
                        continue
                    first = h.split("/")[0]
                    need = OUTSIDE.get(first)
                    if need and not vis.intersection(need):
                        problems.add(f"links: {name}: {f} includes <{h}> of "
                                     f"{' or '.join(sorted(need))}, which {name} does not link")


def check_detail(problems):
    files = subprocess.check_output(["git", "-C", ROOT, "ls-files", "*.cpp", "*.h"], text=True)
    for f in files.split():
        for quoted, h in INCLUDE.findall(open(os.path.join(ROOT, f), errors="replace").read()):
            if quoted != '"' or "/detail/" not in h:
                continue
            package = h.split("/detail/")[0]
            if not f.startswith(package + "/"):
                problems.add(f"detail: {f} includes {h}, private to {package}/")


def shared_files(tree):
    """Every file of ours that the programs build outside their *_linux
    files: their own sources, those of the libraries they link, and the
    headers these reach."""
    files = set()
    for program in PROGRAMS:
        if program not in tree.targets:
            continue
        for name in tree.visible(program):
            t = tree.targets.get(name)
            if not t or t["imported"]:
                continue
            for src in t["sources"]:
                path = tree.source_path(t, src)
                if not path or "_linux." in path or not path.endswith((".cpp", ".h")):
                    continue
                # Not what protoc generates into the build folder.
                files.update(f for f in tree.closure(path) if tree.full_path(f)
                             and not tree.full_path(f).startswith(BUILD + os.sep))
    return files


def code_of(full):
    text = open(full, errors="replace").read()
    return CODE_NOISE.sub(lambda m: "" if m.group(0).startswith(("/", "R")) else '""', text)


def check_platform(tree, problems):
    for f in sorted(shared_files(tree)):
        if "_linux." in f:
            continue
        for quoted, h in tree.file_includes(f):
            if quoted and "_linux." in h:
                problems.add(f"platform: {f} is shared but includes {h}")
            if not quoted and POSIX_HEADERS.search(h):
                problems.add(f"platform: {f} is shared but includes <{h}>")
        code = code_of(tree.full_path(f))
        for line_no, line in enumerate(code.splitlines(), 1):
            for m in POSIX_CALL.finditer(line):
                call = m.group(1) or m.group(2)
                problems.add(f"platform: {f}:{line_no} is shared but calls {call}")
            for m in POSIX_NAMES.finditer(line):
                problems.add(f"platform: {f}:{line_no} is shared but uses {m.group(1)}")
            if f.endswith(".h") and f != FD_TYPE_HEADER:
                for m in INT_FD.finditer(line):
                    problems.add(f"fds: {f}:{line_no} passes the descriptor {m.group(1)} as an "
                                 "int (use util::UniqueFd)")


def main():
    tree = Tree(configure())
    problems = set()
    check_links(tree, problems)
    check_detail(problems)
    check_platform(tree, problems)
    for p in sorted(problems):
        print(p)
    if problems:
        print(f"layering: {len(problems)} violation(s)")
        return 1
    print("layering: includes, links and platform layers in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
