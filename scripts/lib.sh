# Shell functions shared by the scripts (scripts/test-all, scripts/demo,
# scripts/syscall-audit, scripts/fuzz, scripts/version-diff, bench/run).
# Source it:
#   . scripts/lib.sh
# From another language (scripts/syscall-audit does so):
#   bash -c '. "$0/scripts/lib.sh" && "$@"' CHECKOUT FUNCTION ARGUMENTS...
#
#   brisel_configure PRESET [cmake arguments...]
#       configures the tree of the preset PRESET (CMakePresets.json:
#       build/PRESET, or the directory of a -B among the arguments)
#   register_arm_binfmt
#       makes the kernel run 32-bit ARM programs through qemu-user
#   arm_runs_directly
#       whether a small dynamically linked ARM program runs when executed
#   make_layer_dir [--copy] DIR TSLAYER
#       makes DIR a layer directory whose loader is TSLAYER

# The checkout this file belongs to.
BRISEL_SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Configures one tree through its preset; further arguments (-B DIR, -D...)
# go to cmake after it. The musl launcher's preset reads talloc's sources
# from build/talloc-source/talloc: they are fetched first (once; later runs
# find them). Returns 3 when they cannot be fetched, otherwise cmake's
# status.
brisel_configure() {
	local preset=$1
	shift
	if [[ $preset == arm-musl ]]; then
		"$BRISEL_SOURCE_DIR/scripts/talloc-source" >/dev/null || return 3
	fi
	cmake -S "$BRISEL_SOURCE_DIR" --preset "$preset" "$@"
}

# Makes the kernel run ARM programs through qemu-user (binfmt_misc), with
# Debian's registration line. Returns non-zero when that is not possible.
register_arm_binfmt() {
	local binfmt=/proc/sys/fs/binfmt_misc
	if [[ ! -e $binfmt/register ]]; then
		mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || return 1
	fi
	if [[ ! -e $binfmt/qemu-arm ]]; then
		local rule
		rule=$(grep -v '^#' /usr/lib/binfmt.d/qemu-arm.conf 2>/dev/null | grep -m 1 .) || return 1
		{ printf '%s\n' "$rule" >"$binfmt/register"; } 2>/dev/null || return 1
	fi
	return 0
}

# Whether a small dynamically linked ARM program runs when executed directly.
arm_runs_directly() {
	local probe
	probe=$(mktemp -d /tmp/brisel-arm-probe-XXXXXX) || return 1
	printf 'int main(void) { return 42; }\n' >"$probe/probe.c"
	local status=1
	if arm-linux-gnueabihf-gcc -o "$probe/probe" "$probe/probe.c" 2>/dev/null; then
		"$probe/probe" 2>/dev/null
		[[ $? -eq 42 ]] && status=0
	fi
	rm -rf "$probe"
	return $status
}

# The layer directory's layout, for the scripts (the launcher's own is
# src/tracee/layer_directory.h, criticalFiles and LayerPaths; README.md
# shows it):
#   DIR/tslayer                       the layer loader
#   DIR/system/bin/{toybox,awk,linker,sh}  the layer's core tools, empty here
#   DIR/system/lib/                   the layer's libraries
# DIR/tslayer is a symbolic link to TSLAYER (which need not exist yet, e.g.
# a path inside another system's tree), or with --copy a copy of it.
make_layer_dir() {
	local copy=0
	if [[ ${1:-} == --copy ]]; then
		copy=1
		shift
	fi
	local dir=$1 tslayer=$2 tool
	mkdir -p "$dir/system/bin" "$dir/system/lib" || return
	for tool in toybox awk linker sh; do
		if [[ -L $dir/system/bin/$tool ]]; then
			echo "make_layer_dir: $dir/system/bin/$tool is a symbolic link: not written through" >&2
			return 1
		fi
		: >"$dir/system/bin/$tool" || return
	done
	# An earlier link or copy is replaced, never written through.
	if ((copy)); then
		cp --remove-destination "$tslayer" "$dir/tslayer"
	else
		ln -sfn "$tslayer" "$dir/tslayer"
	fi
}
