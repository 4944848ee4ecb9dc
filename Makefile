# Two commands do all the set-up on a fresh machine:
#   make demo   installs what is missing, builds, runs the demonstration
#   make test   installs what is missing, builds, runs every test twice
#               (optimised, then under AddressSanitizer + UBSan), then the
#               threads tests (tests/threads/) under ThreadSanitizer
#               (test-tsan: about 1.5 minutes of the run)
PKGS := $(shell grep -v '^\#' packages.txt)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)
# Another apt-get or an unattended upgrade holding the package manager's
# lock is waited for (up to 10 minutes) instead of failing the install.
APT_WAIT := -o DPkg::Lock::Timeout=600

.PHONY: deps build build-asan build-tsan test test-opt test-asan test-tsan demo bench clean fuzz-build fuzz fuzz-ci

deps:
	@missing=""; for p in $(PKGS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then echo "installing:$$missing"; \
	  $(SUDO) apt-get $(APT_WAIT) update -qq >/dev/null && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get $(APT_WAIT) install -y -qq $$missing >/dev/null; fi

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	ninja -C build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_BENCH=OFF >/dev/null
	ninja -C build-asan -j $(JOBS)

test-opt: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the module, the stand-in and tests/threads/ only.
build-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TSAN=ON -DKV_BENCH=OFF >/dev/null
	ninja -C build-tsan -j $(JOBS) test_threads

test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 OPENBLAS_NUM_THREADS=1 ./test_threads

test: test-opt test-asan test-tsan

# The demonstration builds only the module and kovalder-run; each job writes
# into its own folder under build/ (its "output" folder; the store jobs'
# item stores in build/demo-lung-store and build/demo-by-store).
demo: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	ninja -C build -j $(JOBS) kovalder kovalder-run
	./build/kovalder-run --show examples/first.json
	./build/kovalder-run examples/first.json
	./build/kovalder-run examples/lung/lung.json
	./build/kovalder-run examples/lung/lung_class.json
	./build/kovalder-run --show examples/lung/lung_design.json
	./build/kovalder-run examples/lung/lung_design.json
	./build/kovalder-run examples/lung/lung-auc.json
	./build/kovalder-run examples/lung/lung-aucplot.json
	./build/kovalder-run examples/lung/lung_uno.json
	./build/kovalder-run examples/lung/lung_weibull.json
	./build/kovalder-run examples/lung/lung-km.json
	./build/kovalder-run examples/lung/lung-nne.json
	./build/kovalder-run examples/lung/lung-nne-round.json
	./build/kovalder-run examples/lung/lung-recursive.json
	./build/kovalder-run examples/lung/lung-auc-clm.json
	./build/kovalder-run examples/lung/lung-roc.json
	./build/kovalder-run examples/lung/lung-store.json
	./build/kovalder-run examples/lung/lung-score.json
	./build/kovalder-run examples/by/lung-by-store.json
	./build/kovalder-run examples/by/lung-by-score.json

# The item-store fuzz target (clang's libFuzzer): fuzz-ci runs 60 s from the
# seeds as CI does, with a fixed seed so that a CI run tries the inputs a clean
# run here tried; fuzz runs FUZZ_SECONDS (new inputs in build-fuzz/corpus).
FUZZ_SECONDS ?= 3600
FUZZ_FLAGS = -rss_limit_mb=2048 -timeout=10 -dict=tests/fuzz/store.dict
fuzz-build: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DKV_FUZZ=ON -DKV_BENCH=OFF >/dev/null
	ninja -C build-fuzz -j $(JOBS) fuzz_store

fuzz-ci: fuzz-build
	rm -rf build-fuzz/ci-corpus && mkdir -p build-fuzz/ci-corpus
	ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  ./build-fuzz/fuzz_store $(FUZZ_FLAGS) -seed=1 -max_total_time=60 build-fuzz/ci-corpus tests/fuzz/corpus

fuzz: fuzz-build
	mkdir -p build-fuzz/corpus
	ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  ./build-fuzz/fuzz_store $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) build-fuzz/corpus tests/fuzz/corpus

bench: build
	@for b in build/bench_*; do [ -x $$b ] && $$b; done

clean:
	rm -rf build build-asan build-tsan
