#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/status.h"

namespace platform {

// Per-user folders below a parent that several users share: "registry/users/<uid>" and
// "secure/keys/<uid>". Only the parent's owner (root on a machine store) may add entries to the
// parent, so no user can create, and so block, another user's folder: the privileged side makes
// a user's folder (root provisioning that user, or the user itself where it owns the parent).
//
// Stores made before this rule have a world-writable parent (1777), where any user could plant a
// folder under another uid. A root caller tightens such a parent, and moves a folder that is not
// the user's own (another owner, a link, not a folder) aside to "<uid>.planted-<time>-<pid>",
// logging it to the system log, then makes the user's folder afresh: a planted folder never
// denies service to root. Any thread may call these.

// The primary group of `uid` from the user database, or -1 (which chown leaves alone) when the
// uid has no entry.
gid_t primaryGroupOf(uid_t uid);

// Makes `parent` (mode 0755) where it is missing; an existing parent that is world-writable is
// brought to 0755 when this process owns it or is root.
Status prepareSharedParent(const std::filesystem::path& parent);

// Makes `parent/<uid>` (mode 0700, owned by `uid` and its primary group) where it is missing,
// after moving a planted one aside (root only). Errors: 5 when the folder is missing and this
// process may not create it ("only root may create it"), or when it exists but is not the
// user's own and this process is not root, or when the user's own folder is writable by others
// (that one is the user's: it is refused, never moved).
Status preparePerUserFolder(const std::filesystem::path& parent, uid_t uid);

// Moves the entry `name` of the folder open as `parentFd` (at `parentPath`) aside to
// "<name>.planted-<time>-<pid>" and says so in the system log, for root replacing what another
// account made where only root may (the entry itself is neither followed nor changed).
Status movePlantedAside(int parentFd, const std::filesystem::path& parentPath,
                        const std::string& name);

}  // namespace platform
