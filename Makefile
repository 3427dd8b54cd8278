# mailstor: the two commands a newcomer needs.
#   make run    build, then run the program
#   make test   install what the build needs; build plain, with ASan/UBSan and with TSan;
#               run every test in each (the fuzz corpus is replayed; make fuzz searches on)
JOBS ?= $(shell nproc)
PACKAGES := build-essential cmake pkg-config libgmime-3.0-dev libgtest-dev libgmock-dev \
            libbenchmark-dev clang libclang-rt-dev strace libsystemd-dev openssl gnupg python3-dkim \
            libssl-dev libcrypt-dev python3 isync \
            libcurl4-openssl-dev nlohmann-json3-dev etcd-server etcd-client
BUILD := build/plain
ASAN  := build/asan
TSAN  := build/tsan
FUZZ  := build/fuzz
FUZZ_SECONDS ?= 60
# Warnings are errors in every build the Makefile makes (CI runs them); ccache
# is used where it is installed.
CMAKE_FLAGS := -DMAILSTOR_WERROR=ON $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build build-asan build-tsan test test-plain test-asan test-tsan test-mta fuzz crash crash-serve-calls crash-lmtp run demo \
        bench bench-drop bench-serve bench-lmtp bench-doveadm crash-serve roundtrip clean install deb test-deb

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN)/CMakeCache.txt:
	cmake -S . -B $(ASAN) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DMAILSTOR_SANITIZE=ON -DMAILSTOR_BENCH=OFF

# ThreadSanitizer needs clang.
$(TSAN)/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S . -B $(TSAN) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAILSTOR_TSAN=ON \
	  -DMAILSTOR_BENCH=OFF

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN)/CMakeCache.txt
	cmake --build $(ASAN) -j $(JOBS)

build-tsan: deps $(TSAN)/CMakeCache.txt
	cmake --build $(TSAN) -j $(JOBS)

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# Every test under ThreadSanitizer: a report fails the test that made it.
# GLib and GMime lock with GLib's own futexes, which ThreadSanitizer cannot
# see (tests/tsan.supp); G_SLICE=always-malloc has GLib allocate with malloc,
# which it does see (the serve workers and the IMAP server's workers burst and
# rebuild letters with GMime at once).
test-tsan: build-tsan
	cd $(TSAN) && G_SLICE=always-malloc \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --output-on-failure -j $(JOBS)

# Each build's tests include a replay of the fuzz corpus; `make fuzz` searches
# for new inputs.
test: test-mta test-plain test-asan test-tsan

# The libFuzzer targets (clang), each run for FUZZ_SECONDS on a seed corpus of
# the test letters and the inputs kept in tests/fuzz/corpus/<target>; new inputs
# it finds are kept in $(FUZZ)/corpus-<target> (merge the ones worth keeping
# into tests/fuzz/corpus/<target> with -merge=1).
fuzz: deps
	@test -f $(FUZZ)/CMakeCache.txt || CC=clang CXX=clang++ cmake -S . -B $(FUZZ) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAILSTOR_FUZZ=ON -DMAILSTOR_TESTS=ON -DMAILSTOR_BENCH=OFF
	cmake --build $(FUZZ) -j $(JOBS) --target burst_fuzz index_fuzz
	mkdir -p $(FUZZ)/corpus-burst $(FUZZ)/corpus-index
	$(FUZZ)/tests/fuzz/burst_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 \
	  -timeout=20 -print_final_stats=1 $(FUZZ)/corpus-burst tests/fuzz/corpus/burst tests/data/mail
	$(FUZZ)/tests/fuzz/index_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=16384 \
	  -timeout=20 -print_final_stats=1 $(FUZZ)/corpus-index tests/fuzz/corpus/index
	cmake --build $(FUZZ) -j $(JOBS) --target imap_fuzz
	mkdir -p $(FUZZ)/corpus-imap
	$(FUZZ)/tests/fuzz/imap_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 \
	  -timeout=20 -print_final_stats=1 $(FUZZ)/corpus-imap tests/fuzz/corpus/imap
	cmake --build $(FUZZ) -j $(JOBS) --target envelope_fuzz arrival_log_fuzz profile_fuzz
	mkdir -p $(FUZZ)/corpus-envelope $(FUZZ)/corpus-arrival_log $(FUZZ)/corpus-profile
	$(FUZZ)/tests/fuzz/envelope_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=16384 \
	  -timeout=20 -print_final_stats=1 $(FUZZ)/corpus-envelope tests/fuzz/corpus/envelope
	$(FUZZ)/tests/fuzz/arrival_log_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=16384 \
	  -timeout=20 -print_final_stats=1 $(FUZZ)/corpus-arrival_log tests/fuzz/corpus/arrival_log
	$(FUZZ)/tests/fuzz/profile_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 \
	  -timeout=20 -print_final_stats=1 $(FUZZ)/corpus-profile tests/fuzz/corpus/profile

# The long crash harness: `mailstor reindex --delete-unburst` killed at
# every call of each file-system call it makes and at 300 random moments, on
# a plain and on a hostile tree; every letter must come through once, every
# index read, nothing outside the tree change (make test runs a bounded one).
crash: build
	tests/crash/crash_harness.sh $(BUILD)/mailstor --long --jobs $(JOBS)

# The crash harness with mailstor serve killed at a spread of its
# file-system calls while it delivers (bounded; crash-serve kills it at
# random moments).
crash-serve-calls: build
	tests/crash/crash_harness.sh $(BUILD)/mailstor --serve --jobs $(JOBS)

# The crash harness with mailstor serve --lmtp killed at every call of each
# kind it makes while an MTA's LMTP sessions are in flight, and the MTA's
# retries after it (make test runs a spread of them).
crash-lmtp: build
	tests/crash/crash_harness.sh $(BUILD)/mailstor --long --only lmtp --jobs $(JOBS)

# The first run: a small site under build/plain/demo-site, mail handed to it
# through the arrival protocol and delivered, the inboxes listed.
run: build
	@$(BUILD)/mailstor demo

demo: run

# Delivery through real MTAs, with the set-ups docs/mta.md gives: throwaway
# Postfix instances of their own (under build/mta-e2e*, SMTP on a free
# loopback port: the pipe to mailstor-drop, the lmtp client, local(8)'s
# mailbox_command with real Unix users) and Debian's Exim unpacked from its
# package (it conflicts with Postfix) with a throwaway configuration (the
# pipe and both LMTP transports); and a site of two cells whose Postfix routes
# through mailstor route from a real etcd. A run that can't be set up says
# SKIPPED and why.
MTA_WORK := build/mta-e2e
MTA_RUNS := postfix_e2e:$(MTA_WORK) postfix_lmtp_e2e:$(MTA_WORK)-lmtp \
            postfix_mailbox_command_e2e:$(MTA_WORK)-mailbox-command exim_e2e:$(MTA_WORK)-exim \
            postfix_route_e2e:$(MTA_WORK)-route
test-mta: build
	@if tests/mta/install_postfix.sh; then postfix=1; else echo "mta-e2e: Postfix could not be installed"; postfix=0; fi; \
	exim=$$(tests/mta/unpack_exim.sh $(CURDIR)/build/exim-unpacked) || exim=; \
	failed=""; \
	for run in $(MTA_RUNS); do name=$${run%%:*}; dir=$${run#*:}; \
	  case $$name in exim*) ;; *) [ $$postfix = 1 ] || { echo "$$name: SKIPPED: no Postfix"; continue; };; esac; \
	  timeout 600 python3 tests/mta/$$name.py --mailstor $(BUILD)/mailstor --workdir $$dir \
	    $$(case $$name in exim*) echo --exim "$$exim";; esac); rc=$$?; \
	  if [ $$rc = 77 ]; then echo "$$name: SKIPPED (see the reason above)"; \
	  elif [ $$rc != 0 ]; then failed="$$failed $$name"; fi; \
	done; \
	if [ -n "$$failed" ]; then echo "test-mta: FAILED:$$failed"; exit 1; fi

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# The start of mailstor-drop and one hand-over beside procmail -v and
# mailstor --version: median and range over several rounds.
bench-drop: build
	python3 bench/drop_start.py --build $(BUILD)

# LMTP beside procmail and the copy+flush limit, several runs: median and range.
bench-lmtp: build
	bench/lmtp.sh

# import, export and reindex beside doveadm import, backup and force-resync,
# the same letters in the same run, several rounds: median and range.
BENCH_LETTERS ?= 2000
BENCH_ROUNDS ?= 5
bench-doveadm: build
	python3 bench/doveadm_compare.py --mailstor $(BUILD)/mailstor --letters $(BENCH_LETTERS) --rounds $(BENCH_ROUNDS)

# mailstor drop + serve beside procmail, several runs: median and range.
bench-serve: build
	bench/drop_serve.sh

# serve killed (SIGKILL) at random moments while mail arrives, then restarted:
# a long trial of what `make test` tries briefly. CRASH_SEED repeats a trial.
CRASH_LETTERS ?= 1000
crash-serve: build
	MAILSTOR_CRASH_LETTERS=$(CRASH_LETTERS) MAILSTOR_CRASH_SEED=$(CRASH_SEED) \
	  $(BUILD)/tests/test_e2e --gtest_filter='ServeSite.KilledAtRandomMoments*'

# The round-trip proof on any letters: make roundtrip DIR=~/Maildir (a
# directory of letters, mbox files or maildirs; `make test` runs it on
# tests/data/mail). Letters that differ are printed with how they differ.
DIR ?= tests/data/mail
roundtrip: build
	$(BUILD)/mailstor-roundtrip $(DIR)

install: build
	cmake --install $(BUILD)

# The Debian package, built by Debian's own tools from a copy of the tree
# (dpkg-buildpackage writes beside the source): build/deb/*.deb.
DEB := build/deb
DEB_PACKAGES := debhelper dpkg-dev fakeroot
deb: deps
	@missing=""; for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; fi
	rm -rf $(DEB) && mkdir -p $(DEB)/mailstor
	tar --exclude=./build --exclude=./.git -cf - . | tar -C $(DEB)/mailstor -xf -
	cd $(DEB)/mailstor && DEB_BUILD_OPTIONS="parallel=$(JOBS) nocheck" dpkg-buildpackage -us -uc -b
	@ls -l $(DEB)/*.deb

# Installs the package into a fresh Debian chroot (debootstrap, from Debian's
# archive), adds a user and drops one letter: the package as an admin gets it.
test-deb: deb
	tests/deb/install_and_drop.sh $(DEB)

clean:
	rm -rf build
