# Sourced by the build scripts: compiler-cache settings shared by every checkout.
# Paths inside the checkout are hashed relative to it, so a clean clone in
# another folder still hits the cache that an earlier build filled.
CCACHE_BASEDIR=$(pwd -P)
export CCACHE_BASEDIR
export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
export CCACHE_NOHASHDIR=1
