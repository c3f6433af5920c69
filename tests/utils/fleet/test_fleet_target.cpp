// Target texts, the OpenSSH client configuration and the inventory's JSON, resolved into the
// servers to reach.
#include <gtest/gtest.h>

#include "fleet_inventory.h"
#include "fleet_target.h"

namespace sshclock::fleet {
namespace {

// Stands in for the machine running the tool: the first field is the user when neither target nor
// configuration names one, the second is what ~ and %d expand to in IdentityFile paths.
const LocalContext kLocal{"alice", "/home/alice"};

// One target text and the parts expected from it. "" and 0 can stand for "not given" because the
// parser refuses an empty user ("@host") and port 0 outright, so neither can be a parsed value.
struct FormCase {
    const char* text;
    const char* user; // "" = the default
    const char* host;
    int port; // 0 = none given
};

TEST(TargetAddress, FormsResolveToUserHostAndPort) {
    const FormCase cases[] = {
        {"web1", "", "web1", 0},
        {"root@web1", "root", "web1", 0},
        {"web1:2222", "", "web1", 2222},
        {"op@10.0.0.5:22", "op", "10.0.0.5", 22},
        {"[::1]:2022", "", "::1", 2022},
        {"admin@[fe80::1%eth0]:65535", "admin", "fe80::1%eth0", 65535},
        {"[::1]", "", "::1", 0},
        {"::1", "", "::1", 0}, // a bare IPv6 literal: no port can be told from it
        {"2001:db8::5", "", "2001:db8::5", 0},
        {"a@b@host", "a@b", "host", 0}, // the last @ ends the user
    };
    for (const FormCase& c : cases) {
        const TargetAddress s = parseTargetAddress(c.text);
        // value_or turns an absent field into the table's marker, so a text without a user or port
        // must leave the optional empty.
        EXPECT_EQ(s.user.value_or(""), c.user) << c.text;
        EXPECT_EQ(s.host, c.host) << c.text;
        EXPECT_EQ(s.port.value_or(0), c.port) << c.text;
    }
}

TEST(TargetAddress, WrongFormsAreRefusedNamingTheText) {
    // Both sides of the port range are here (0 and 65536), and so are digits with a sign, a space
    // or trailing letters, which a lenient number parser would let through. Texts that begin with
    // a dash are refused too, so a mistyped option is not taken for a host.
    const char* wrong[] = {"",          "@host",    "host:",       "host:0", "host:65536",
                           "host:+22",  "host:2 2", "host:22x",    "[::1",   "[::1]2022",
                           "[]:22",     "user@",    "host name",   "a/b",    "host:-1",
                           "x@[::1]:0", "h\nx",     "host:00022x", "--json", "-F"};
    for (const char* text : wrong) {
        // ADD_FAILURE is reached only when the parser returns normally, and it does not end the
        // loop, so each accepted text is reported. An exception of another type is not caught here
        // and fails the test.
        try {
            parseTargetAddress(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const TargetError& e) {
            // The text must appear in quotes exactly as given: the empty text as "" and the one
            // with a newline unescaped.
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + text + "\""),
                      std::string::npos)
                << e.what();
        }
    }
}

// Block order matters: Host * comes last so that it only fills what earlier blocks left open. The
// text also covers the keyword=value form, %% for a literal percent sign, a quoted value with a
// space, and keywords such as ForwardAgent that must be accepted although no expectation reads
// them.
const char* const kConfig = R"(# defaults for everything come last in OpenSSH, first value wins
Host web? !web9
    HostName %h.lan
    User deploy
    Port 2201
    IdentityFile ~/.ssh/web_%r

Host db1 db2
    HostName=10.0.0.%%1
    ConnectTimeout 5
    User "db admin"

Host web9
    HostName 10.9.9.9

Host *
    User fallback
    Port 2299
    IdentityFile %d/.ssh/id_ed25519
    ForwardAgent yes
    ServerAliveInterval 30
)";

TEST(SshConfig, AliasesResolveAsOpenSshResolvesThem) {
    const SshConfig config = SshConfig::parse(kConfig, "cfg");
    struct Case {
        const char* target;
        const char* host;
        int port;
        const char* user;
        // In the order the blocks appear. Unlike the other keywords, IdentityFile adds up over all
        // matching blocks, so web1 gets the key of its own block and then the one from Host *.
        std::vector<std::string> identities;
        std::optional<int> connectTimeout;
    } cases[] = {
        {"web1",
         "web1.lan",
         2201,
         "deploy",
         {"/home/alice/.ssh/web_deploy", "/home/alice/.ssh/id_ed25519"},
         std::nullopt},
        // Written fields win over the file's.
        {"root@WEB2:22",
         "WEB2.lan",
         22,
         "root",
         {"/home/alice/.ssh/web_root", "/home/alice/.ssh/id_ed25519"},
         std::nullopt},
        // !web9 takes it out of the first block; the first value of each keyword wins.
        {"web9", "10.9.9.9", 2299, "fallback", {"/home/alice/.ssh/id_ed25519"}, std::nullopt},
        {"db2", "10.0.0.%1", 2299, "db admin", {"/home/alice/.ssh/id_ed25519"}, 5},
        {"other", "other", 2299, "fallback", {"/home/alice/.ssh/id_ed25519"}, std::nullopt},
    };
    for (const Case& c : cases) {
        // For root@WEB2:22 the pattern web? matches despite the case, %h keeps the case as typed
        // and gives WEB2.lan, and %r becomes root, not the block's deploy. Tokens therefore have
        // to be expanded after the final user is known.
        const FleetTarget t = resolveTarget(c.target, config, kLocal);
        // The label stays the text as typed, user and port included, even where the host to
        // connect to differs.
        EXPECT_EQ(t.label, c.target);
        EXPECT_EQ(t.host, c.host) << c.target;
        EXPECT_EQ(t.port, c.port) << c.target;
        EXPECT_EQ(t.user, c.user) << c.target;
        EXPECT_EQ(t.identityFiles, c.identities) << c.target;
        EXPECT_EQ(t.connectTimeoutSeconds, c.connectTimeout) << c.target;
    }
    // Without a configuration: the local name and port 22.
    const FleetTarget bare = resolveTarget("[::1]", SshConfig(), kLocal);
    EXPECT_EQ(bare.host, "::1");
    EXPECT_EQ(bare.port, 22);
    EXPECT_EQ(bare.user, "alice");
}

TEST(SshConfig, LinesItCannotFollowAreRefusedByFileAndLine) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"Host a\n  Match host b\n", "cfg line 2: Match is not supported"},
        {"Include ~/.ssh/conf.d/*\n", "cfg line 1: Include is not supported"},
        {"Host a\n\n  Port 0\n", "cfg line 3: Port must be a number from 1 to 65535"},
        {"Host a\n  ConnectTimeout soon\n", "cfg line 2: ConnectTimeout must be"},
        {"Host\n", "cfg line 1: Host without a pattern"},
        {"Host a\n  User \"x\n", "cfg line 2: unterminated quote"},
        {"Host a\n  HostName %n.lan\n", "cfg line 2: HostName token %n"},
    };
    for (const auto& c : cases) {
        try {
            // Parsing and resolving share one try block, so an error may come from either step.
            // Resolving "a" makes the Host a blocks match, so their values are really used.
            const SshConfig config = SshConfig::parse(c.text, "cfg");
            resolveTarget("a", config, kLocal);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const TargetError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

TEST(HostPattern, GlobsMatchCaseInsensitively) {
    EXPECT_TRUE(hostPatternMatches("*", ""));
    EXPECT_TRUE(hostPatternMatches("*.example.com", "a.b.EXAMPLE.com"));
    EXPECT_TRUE(hostPatternMatches("db-??", "db-01"));
    // Each ? takes exactly one character, so a single digit is too short for two of them.
    EXPECT_FALSE(hostPatternMatches("db-??", "db-1"));
    // The last star has to stretch over YbZ to reach the final c; a match that stops at the first
    // possible place would fail.
    EXPECT_TRUE(hostPatternMatches("a*b*c", "aXbYbZc"));
    EXPECT_FALSE(hostPatternMatches("a*b*c", "aXbYbZ"));
    // A pattern must cover the whole name, not just its start.
    EXPECT_FALSE(hostPatternMatches("web", "web1"));
}

// As `ansible-inventory -i hosts.ini --list` prints it for an INI file with the groups web
// (w1, w2) and db (d1, and child group replicas with d2), one host ungrouped.
const char* const kInventory = R"({
  "_meta": {"hostvars": {
    "w1": {"ansible_host": "127.0.0.1", "ansible_port": 2201, "ansible_user": "op"},
    "w2": {"ansible_host": "::1", "ansible_port": "2202"},
    "d1": {"ansible_user": "root"},
    "d2": {"ansible_port": 2204},
    "lone": {}
  }},
  "all": {"children": ["ungrouped", "web", "db"]},
  "ungrouped": {"hosts": ["lone"]},
  "web": {"hosts": ["w1", "w2"]},
  "db": {"hosts": ["d1"], "children": ["replicas"]},
  "replicas": {"hosts": ["d2", "w1"]}
})";

std::vector<std::string> names(const std::vector<InventoryHost>& hosts) {
    std::vector<std::string> out;
    for (const InventoryHost& h : hosts)
        out.push_back(h.name);
    return out;
}

TEST(Inventory, HostsInOrderWithTheirVariablesAndLimits) {
    const auto all = inventoryHosts(kInventory, "inv.json", {});
    // The order comes from walking the groups from "all": lone, then w1 and w2, then d1 and,
    // through the child group replicas, d2. w1 turns up again in replicas but is listed once.
    EXPECT_EQ(names(all), (std::vector<std::string>{"lone", "w1", "w2", "d1", "d2"}));
    EXPECT_EQ(all[1].address.host, "127.0.0.1");
    EXPECT_EQ(all[1].address.port, 2201);
    EXPECT_EQ(all[1].address.user, "op");
    EXPECT_EQ(all[2].address.host, "::1");
    EXPECT_EQ(all[2].address.port, 2202); // Ansible keeps a port from INI as text
    EXPECT_EQ(all[3].address.host, "d1"); // no ansible_host: the name
    // A missing variable must stay empty and not become a default here, or the configuration could
    // no longer supply it.
    EXPECT_FALSE(all[0].address.port);
    EXPECT_FALSE(all[0].address.user);

    // replicas brings in d2 and w1. w1 still comes first, because a limit filters the full list
    // without reordering it.
    EXPECT_EQ(names(inventoryHosts(kInventory, "inv.json", {"db"})),
              (std::vector<std::string>{"w1", "d1", "d2"})); // children count, order kept
    // A limit may name a group or a single host, and several limits add up.
    EXPECT_EQ(names(inventoryHosts(kInventory, "inv.json", {"web", "lone"})),
              (std::vector<std::string>{"lone", "w1", "w2"}));

    // Through resolution the inventory's fields win over the configuration's.
    const SshConfig config = SshConfig::parse("Host *\n User cfguser\n Port 2299\n", "cfg");
    // w1 has its own user and port, so the Host * values must not replace them; lone below has
    // neither and takes both.
    const FleetTarget w1 = resolveAddress(all[1].name, all[1].address, config, kLocal);
    EXPECT_EQ(w1.label, "w1");
    EXPECT_EQ(w1.user, "op");
    EXPECT_EQ(w1.port, 2201);
    const FleetTarget lone = resolveAddress(all[0].name, all[0].address, config, kLocal);
    EXPECT_EQ(lone.user, "cfguser");
    EXPECT_EQ(lone.port, 2299);
}

TEST(Inventory, WrongInputIsRefused) {
    // Empty limits select every host. In the last case g is its own child, which has to end in an
    // error instead of endless recursion.
    const struct {
        const char* json;
        std::vector<std::string> limits;
        const char* expected;
    } cases[] = {
        {"[web1]\nw1\n", {}, "not the JSON of `ansible-inventory --list`"},
        {R"({"web": {"hosts": ["a"]}})", {}, "no \"all\" group"},
        {kInventory, {"nosuch"}, "--limit nosuch is neither a group nor a host"},
        {R"({"_meta": {"hostvars": {"a": {"ansible_port": 70000}}}, "all": {"hosts": ["a"]}})",
         {},
         "host a: ansible_port must be a number from 1 to 65535"},
        {R"({"all": {"children": ["g"]}, "g": {"children": ["g"]}})", {}, "contains itself"},
    };
    for (const auto& c : cases) {
        try {
            inventoryHosts(c.json, "inv.json", c.limits);
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const TargetError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace sshclock::fleet
