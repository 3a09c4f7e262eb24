// The case-insensitive name lookup behind the drive mapping, with the folder listings it keeps.
// Internal to simwin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simwin::detail {

// Looks `parts` up one after another, starting in host folder `base`: for each part, the entry
// of the folder reached so far that names it without regard to ASCII case (the first in byte
// order when several do), until one is missing. Returns the host names of the parts found, in
// order. *listed tells how many folders of the chain base, base/names[0], ... the lookup could
// list, which proves each of them was a folder at the time.
//
// Listings are kept between calls and stay right whoever changes a folder (simwin, the host
// utilities, another process, a test behind simwin's back): each kept folder is watched, and a
// change of its names is taken into its listing, and drops those reached through the changed
// name, before the next lookup. A folder moved away takes its changes along: they no longer
// reach the path it was listed by. The way to `base` is watched too (the folders above it and
// the links on it), which may move or be pointed elsewhere, and so is the way to the target of
// each link below `base` that a kept folder is reached through; a change there drops every
// listing. Without a watch (none left, or none on this kernel) a folder, and whatever is reached
// through it, is listed afresh on every lookup. Thread-safe.
//
// *generation (when given) is the generation of the listings the answer rests on (below), or 0
// when it rests on a folder that could not be watched. *lastSearchable (when given) tells whether
// the last folder listed could be searched (the caller's search permission on it) when listed; a
// change of its permissions counts as a change of the listing.
std::vector<std::string> LookUpParts(const std::string& base, const std::vector<std::string>& parts,
                                     size_t* listed, uint64_t* generation = nullptr,
                                     bool* lastSearchable = nullptr);

// A number that changes whenever kept listings may have become stale (after taking the changes
// that happened so far): an answer of LookUpParts with generation G holds while this returns G.
uint64_t FolderListingGeneration();

// How many host folder listings lookups have made so far (for tests of the cache).
size_t FolderListingCount();

}  // namespace simwin::detail
