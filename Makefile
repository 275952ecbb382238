# The two commands of the README: `make run` and `make test`. Both install what is missing,
# configure and build first.
BUILD ?= build
JOBS  ?= $(shell nproc)
STATION ?= station.db
HTTP ?= 127.0.0.1:8080
# A web users file (lines LOGIN STATION_USER HASH); empty: the station prints a start token.
HTTP_USERS ?=

.PHONY: all deps configure build run test sanitize bench package clean

all: build

deps:
	@bash scripts/deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what the station needs (the program, its modules and the tools); `make test` builds the rest.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target station
	$(BUILD)/bin/daqhost --station $(STATION) --http $(HTTP) $(if $(HTTP_USERS),--http-users $(HTTP_USERS))

# The suite, then again under AddressSanitizer + UndefinedBehaviorSanitizer and its concurrency
# tests under ThreadSanitizer (build folders $(BUILD)-asan and $(BUILD)-tsan).
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	JOBS=$(JOBS) BUILD=$(BUILD) bash scripts/sanitize.sh all

sanitize: deps
	JOBS=$(JOBS) BUILD=$(BUILD) bash scripts/sanitize.sh all

# The Debian package of the build: $(BUILD)/daqhost_VERSION_ARCH.deb.
package: build
	cd $(BUILD) && cpack -G DEB

bench: build
	@for b in $(BUILD)/bin/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan
