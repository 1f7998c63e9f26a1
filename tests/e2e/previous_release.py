"""The packages of an earlier release, for the tests that upgrade from it:
made from the release's commit with that commit's own
scripts/make-packages.sh, in a copy of the tree (`git archive`) in a
folder of its own, once per commit (a failing check of the
release's own, as of today's tools, is reported and not fatal): the .deb files are kept under
~/.cache/nc-release-packages/<commit>/.

packages(commit) returns the paths of the two packages, making them when
they are not cached yet.
"""

import glob
import os
import shutil
import subprocess
import tempfile
import time

CACHE = os.path.join(os.path.expanduser("~"), ".cache", "nc-release-packages")
REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _git(*argv, **kwargs):
    # The tree may belong to another user than the one running the tests.
    return subprocess.run(["git", "-c", "safe.directory=*", "-C", REPOSITORY] + list(argv),
                          check=True, **kwargs)


def packages(commit):
    commit = _git("rev-parse", "--verify", commit + "^{commit}", capture_output=True,
                  text=True).stdout.strip()
    kept = os.path.join(CACHE, commit)
    debs = sorted(glob.glob(os.path.join(kept, "*.deb")))
    if len(debs) == 2:
        return debs
    base = "/var/tmp" if os.path.isdir("/var/tmp") else tempfile.gettempdir()
    # One folder per commit, and ccache told that paths under it are
    # relative: a build made again hits the cache.
    tree = os.path.join(base, "nc-release-" + commit[:12])
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    started = time.monotonic()
    try:
        archive = subprocess.Popen(["git", "-c", "safe.directory=*", "-C", REPOSITORY,
                                    "archive", "--format=tar", commit], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-C", tree, "-xf", "-"], stdin=archive.stdout, check=True)
        archive.stdout.close()
        if archive.wait() != 0:
            raise RuntimeError("git archive %s failed" % commit)
        result = subprocess.run(["bash", "scripts/make-packages.sh", "native"], cwd=tree,
                                capture_output=True, text=True, timeout=3600,
                                env=dict(os.environ, CCACHE_BASEDIR=tree))
        made = sorted(glob.glob(os.path.join(tree, "build-package", "packages", "*.deb")))
        if len(made) != 2:
            raise RuntimeError("the packages of %s were not made (exit %d):\n%s%s" % (
                commit, result.returncode, result.stdout[-3000:], result.stderr[-3000:]))
        if result.returncode != 0:
            # Made, but the release's own checks of them fail with today's
            # tools (sizes, lintian): they install all the same.
            print("the release's package check: " + (result.stdout + result.stderr)
                  .strip().splitlines()[-1], flush=True)
        partial = kept + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        os.makedirs(partial)
        for deb in made:
            shutil.copy(deb, partial)
        shutil.rmtree(kept, ignore_errors=True)
        os.rename(partial, kept)
    finally:
        shutil.rmtree(tree, ignore_errors=True)
    print("made the packages of %s in %.0f s" % (commit[:10], time.monotonic() - started),
          flush=True)
    return sorted(glob.glob(os.path.join(kept, "*.deb")))
