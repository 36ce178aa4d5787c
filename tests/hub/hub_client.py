#!/usr/bin/env python3
"""The hub's own Python client on a cache folder, for the tests that check that it and
Murmurvane find each other's downloads.

  hub_client.py find CACHE REPO FILE...      prints each file's path as the client finds it in
                                             CACHE without the network; exit 1 if one is not
  hub_client.py download CACHE REPO FILE...  downloads the files into CACHE, prints their paths
"""

import sys

from huggingface_hub import hf_hub_download, try_to_load_from_cache


def main():
    mode, cache, repo, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    status = 0
    for name in files:
        if mode == "find":
            cached = try_to_load_from_cache(repo, name, cache_dir=cache)
            local = hf_hub_download(repo, name, cache_dir=cache, local_files_only=True)
            if not isinstance(cached, str) or cached != local:
                print("not found alike: %r %r" % (cached, local), file=sys.stderr)
                status = 1
            print(local)
        else:
            print(hf_hub_download(repo, name, cache_dir=cache))
    return status


if __name__ == "__main__":
    sys.exit(main())
