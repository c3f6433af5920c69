#pragma once

// The hosts of an Ansible inventory, from the JSON that `ansible-inventory -i INVENTORY --list`
// prints: Ansible's own parser reads the inventory (INI, YAML, scripts, plugins), we read only
// its JSON. Each host is a TargetAddress from its `ansible_host`, `ansible_port` and
// `ansible_user`, labelled by its inventory name.

#include <string>
#include <vector>

#include <QByteArray>

#include "fleet_target.h"

namespace sshclock::fleet {

struct InventoryHost {
    std::string name;      // the inventory's host name
    TargetAddress address; // host: ansible_host, else the name
};

// The hosts in the inventory's own order (groups walked from "all", children before the next
// sibling, each host once). With `limits` (group or host names), only the hosts in any of
// them; a name that is neither is a TargetError, and so is JSON of another shape.
std::vector<InventoryHost> inventoryHosts(const QByteArray& json, const std::string& fileName,
                                          const std::vector<std::string>& limits);

} // namespace sshclock::fleet
