/*
 * Turns the JSON of an Ansible inventory into a list of hosts with their addresses. A depth-first
 * walk from "all" fixes the order and drops repeats, then hosts found only in hostvars are added
 * at the end. Limits, when given, are resolved to a set of names that filters this list, and each
 * host left gets its address, port and user from its hostvars. Input that breaks the expected
 * shape at a checked point ends the whole call with TargetError.
 */
#include "fleet_inventory.h"

#include <algorithm>
#include <set>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace sshclock::fleet {

namespace {

// Carries the state of the recursive group walk. `order` and `seenHosts` describe the walk from
// "all"; a walk for a limit passes its own pair but shares `openGroups`, which is empty again
// after each completed walk. The two references must outlive the object.
struct Walk {
    const QJsonObject& root;
    const std::string& fileName;
    std::vector<std::string> order; // hosts, first sight
    std::set<std::string> seenHosts;
    std::set<std::string> openGroups; // on the current path: a cycle is refused

    void group(const QString& name, std::vector<std::string>& into, std::set<std::string>& seen) {
        const QJsonValue v = root.value(name);
        if (!v.isObject())
            return; // a child named but not described: no hosts of its own
        // Holds only the groups between the start and this one, so a → b → a throws, while a group
        // reached through two parents is walked twice and its hosts are kept once.
        if (!openGroups.insert(name.toStdString()).second)
            throw TargetError(fileName + ": group \"" + name.toStdString() + "\" contains itself");
        const QJsonObject g = v.toObject();
        for (const QJsonValue h : g.value(QStringLiteral("hosts")).toArray()) {
            if (!h.isString())
                throw TargetError(fileName + ": a host name in group \"" + name.toStdString() +
                                  "\" is not a string");
            const std::string host = h.toString().toStdString();
            if (seen.insert(host).second)
                into.push_back(host);
        }
        for (const QJsonValue c : g.value(QStringLiteral("children")).toArray())
            group(c.toString(), into, seen);
        openGroups.erase(name.toStdString());
    }
};

std::optional<int> portOf(const QJsonValue& v) {
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (d >= 1 && d <= 65535 && d == double(int(d)))
            return int(d);
        return std::nullopt;
    }
    if (v.isString())
        return parsePortText(v.toString().toStdString());
    return std::nullopt;
}

} // namespace

std::vector<InventoryHost> inventoryHosts(const QByteArray& json, const std::string& fileName,
                                          const std::vector<std::string>& limits) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw TargetError(fileName + ": not the JSON of `ansible-inventory --list`" +
                          (error.error != QJsonParseError::NoError
                               ? ": " + error.errorString().toStdString()
                               : std::string()));
    const QJsonObject root = doc.object();
    if (!root.value(QStringLiteral("all")).isObject())
        throw TargetError(fileName + ": no \"all\" group; make it with `ansible-inventory -i "
                                     "INVENTORY --list`");
    const QJsonObject hostvars =
        root.value(QStringLiteral("_meta")).toObject().value(QStringLiteral("hostvars")).toObject();

    Walk walk{root, fileName, {}, {}, {}};
    walk.group(QStringLiteral("all"), walk.order, walk.seenHosts);
    // Hosts that only appear in hostvars still belong to "all".
    for (auto it = hostvars.begin(); it != hostvars.end(); ++it)
        if (walk.seenHosts.insert(it.key().toStdString()).second)
            walk.order.push_back(it.key().toStdString());

    std::vector<std::string> chosen = walk.order;
    if (!limits.empty()) {
        std::set<std::string> wanted;
        for (const std::string& limit : limits) {
            const QString name = QString::fromStdString(limit);
            // Groups are tried before hosts, so a name that is both selects the whole group.
            // "_meta" is an object at the top level too, but holds variables, not hosts.
            if (root.value(name).isObject() && name != QStringLiteral("_meta")) {
                std::vector<std::string> members;
                // A fresh set is needed: `walk.seenHosts` already holds the hosts from the first
                // walk, so using it would leave `members` without them.
                std::set<std::string> seen;
                walk.group(name, members, seen);
                wanted.insert(members.begin(), members.end());
            } else if (walk.seenHosts.count(limit)) {
                wanted.insert(limit);
            } else {
                throw TargetError(fileName + ": --limit " + limit +
                                  " is neither a group nor a host of the inventory");
            }
        }
        // Refilled from `walk.order`, so the order of the limits does not matter: with hosts a, b,
        // c and limits c, a the result is a, c.
        chosen.clear();
        for (const std::string& h : walk.order)
            if (wanted.count(h))
                chosen.push_back(h);
    }

    std::vector<InventoryHost> out;
    for (const std::string& name : chosen) {
        const QJsonObject vars = hostvars.value(QString::fromStdString(name)).toObject();
        InventoryHost h;
        h.name = name;
        const QJsonValue host = vars.value(QStringLiteral("ansible_host"));
        h.address.host =
            host.isString() && !host.toString().isEmpty() ? host.toString().toStdString() : name;
        const QJsonValue port = vars.value(QStringLiteral("ansible_port"));
        // An absent or null port stays unset; one that is given but invalid is an error, not a
        // silent fallback.
        if (!port.isUndefined() && !port.isNull()) {
            h.address.port = portOf(port);
            if (!h.address.port)
                throw TargetError(fileName + ": host " + name +
                                  ": ansible_port must be a number from 1 to 65535");
        }
        const QJsonValue user = vars.value(QStringLiteral("ansible_user"));
        if (user.isString() && !user.toString().isEmpty())
            h.address.user = user.toString().toStdString();
        out.push_back(std::move(h));
    }
    return out;
}

} // namespace sshclock::fleet
