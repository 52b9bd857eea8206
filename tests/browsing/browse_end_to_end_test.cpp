// A browse with the application's settings against simulated devices that
// advertise from a peer namespace across a veth link, through our DNS-SD
// provider: every device of the maker is filed with its ConMon data, the
// other maker's is not, and a withdrawn device goes with one network-changed
// callback; the devices' fault modes (port 0, long names, bad TXT values, a
// TXT change, a silent responder) as the browse meets them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "browse_fixtures.h"
#include "daved_dns_sd_seam.h"
#include "net_links.h"
#include "stack_stepper.h"

namespace {

using daved_hostsim::SimDevice;
using daved_test::AppBrowse;
using daved_test::PeerDevices;

int g_network_changed = 0;
void on_network_changed(const db_browse *) {
  ++g_network_changed;
}

TEST(BrowseEndToEnd, TheMakersDevicesAreListedWithTheirConMonData) {
  PeerDevices peer;
  ASSERT_TRUE(peer.start());
  for (int n = 1; n <= 3; ++n) {
    peer.adverts->publish(PeerDevices::device(n, n));
  }
  SimDevice other = SimDevice::numbered(9, 1);
  other.name = "other-maker";
  other.manufacturer = "OtherMk";
  other.subtypes = {"OtherMk"};
  peer.adverts->publish(other);
  // The maker's mf key without its subtype: the filter is the subtype alone.
  SimDevice unfiltered = SimDevice::numbered(8, 1);
  unfiltered.name = "no-subtype";
  unfiltered.subtypes.clear();
  peer.adverts->publish(unfiltered);

  AppBrowse app;
  ASSERT_TRUE(app.ok);
  db_browse_set_network_changed_callback(app.browse, on_network_changed);
  ASSERT_TRUE(app.start());
  db_browse_network *net = app.network();
  auto filed = [&] {
    if (db_browse_network_get_num_devices(net) != 3) {
      return false;
    }
    for (unsigned i = 0; i < 3; ++i) {
      if (db_browse_network_device_at_index(net, i)->conmon.port == 0) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(daved_test::step_until(app.runtime, filed, 20000));
  daved_test::step_for(app.runtime, 300);  // nothing more arrives
  ASSERT_EQ(db_browse_network_get_num_devices(net), 3u);
  const db_browse_device *d = app.find("dravel-02");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->conmon.port, 8800);
  EXPECT_EQ(d->conmon.instance.process_id, 3);
  EXPECT_EQ(d->conmon.instance.device_id.data[7], 2);
  EXPECT_STREQ(d->host_name, "dravel-02");
  EXPECT_EQ(d->advert_flags_by_slot[0], static_cast<uint32_t>(DB_BROWSE_TYPE_CONMON_DEVICE));
  EXPECT_EQ(app.find("other-maker"), nullptr);
  EXPECT_EQ(app.find("no-subtype"), nullptr);
  // The first advert taught network 0 its interface, so rediscovery goes out on it.
  EXPECT_EQ(db_browse_rediscover(app.browse, 0), AUD_SUCCESS);

  g_network_changed = 0;
  peer.adverts->withdraw("octrel-03");
  ASSERT_TRUE(daved_test::step_until(
      app.runtime, [&] { return db_browse_network_get_num_devices(net) == 2; }, 10000));
  daved_test::step_for(app.runtime, 200);
  EXPECT_EQ(g_network_changed, 1);
  db_browse_stop(app.browse);
}

struct Change {
  std::string name;
  db_node_change_t change;
};
std::vector<Change> g_changes;
void on_node(db_browse *, const db_node_t *node, db_node_change_t change) {
  if (node->type == DB_NODE_TYPE_DEVICE) {
    g_changes.push_back({node->node.device->name, change});
  }
}

// The simulated devices' fault modes as the responder publishes them, against
// a browse with the application's settings.
TEST(BrowseEndToEnd, FaultModesOfTheDevices) {
  PeerDevices peer;
  ASSERT_TRUE(peer.start());
  struct Case {
    std::string name;
    std::function<void(SimDevice &)> fault;
    bool listed;
    uint16_t process_id;  // as filed
  };
  const Case cases[] = {
      {"good", [](SimDevice &) {}, true, 2},
      {"port-zero", [](SimDevice &d) { d.conmon_port = 0; }, false, 0},
      {std::string(31, 'n'), [](SimDevice &) {}, true, 2},
      {std::string(32, 'n'), [](SimDevice &) {}, false, 0},
      // A bad value leaves its field empty; the rest of the record is filed.
      {"bad-process", [](SimDevice &d) { d.extra_conmon_txt = {"process=70000"}; }, true, 0},
      {"bad-id", [](SimDevice &d) { d.extra_conmon_txt = {"id=not-hex-digits"}; }, true, 2},
  };
  for (const Case &c : cases) {
    SimDevice d = PeerDevices::device(1, 1);
    d.name = c.name;
    c.fault(d);
    peer.adverts->publish(d);
  }

  AppBrowse app;
  ASSERT_TRUE(app.ok);
  db_browse_set_node_changed_callback(app.browse, on_node);
  ASSERT_TRUE(app.start());
  db_browse_network *net = app.network();
  ASSERT_TRUE(daved_test::step_until(
      app.runtime, [&] { return db_browse_network_get_num_devices(net) == 4; }, 20000));
  daved_test::step_for(app.runtime, 300);  // nothing more arrives
  EXPECT_EQ(db_browse_network_get_num_devices(net), 4u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const db_browse_device *d = app.find(c.name);
    ASSERT_EQ(d != nullptr, c.listed);
    if (d != nullptr) {
      EXPECT_EQ(d->conmon.port, 8800);
      EXPECT_EQ(d->conmon.instance.process_id, c.process_id);
    }
  }
  EXPECT_EQ(app.find("bad-id")->conmon.instance.device_id.data[7], 0);
  EXPECT_EQ(app.find("good")->conmon.instance.device_id.data[7], 1);

  // A TXT change alone is not followed (a resolve ends at its first answer),
  // but the engine's cache takes it, so the next resolve files the new data.
  g_changes.clear();
  SimDevice changed = PeerDevices::device(1, 1);
  changed.name = "good";
  changed.extra_conmon_txt = {"process=42"};
  peer.adverts->update_conmon_txt(changed);
  daved_test::step_for(app.runtime, 300);
  EXPECT_TRUE(g_changes.empty());
  db_browse_stop(app.browse);
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(daved_test::step_until(
      app.runtime,
      [&] {
        const db_browse_device *d = app.find("good");
        return d != nullptr && d->conmon.instance.process_id == 42;
      },
      10000));

  // A silent responder announces nothing and answers nothing; once it speaks
  // again, rediscovery finds what it published meanwhile.
  peer.responder->set_silent(true);
  const SimDevice late = PeerDevices::device(2, 2);
  peer.adverts->publish(late);
  daved_test::step_for(app.runtime, 500);
  EXPECT_EQ(app.find(late.name), nullptr);
  peer.responder->set_silent(false);
  ASSERT_EQ(db_browse_rediscover(app.browse, 0), AUD_SUCCESS);
  EXPECT_TRUE(daved_test::step_until(
      app.runtime, [&] { return app.find(late.name) != nullptr; }, 10000));
  db_browse_stop(app.browse);
}

// The host's link removed under a running browse and made anew: with its
// old index, with a new one, or with its old index so quickly that the
// querier meets both changes at once. The devices answer from a new
// responder on it (a restarted host), under new names, so only what is heard
// on the new link lists them; what the old link took with it goes.
TEST(BrowseEndToEnd, TheDevicesReturnWhenTheirLinkIsMadeAnew) {
  struct Case {
    const char *name;
    int index;
    bool at_once;
  };
  for (const Case &c :
       {Case{"old index", 30, false}, Case{"new index", 32, false}, Case{"old index, one burst", 30, true}}) {
    SCOPED_TRACE(c.name);
    PeerDevices peer;
    ASSERT_TRUE(peer.start());
    for (int n = 1; n <= 3; ++n) {
      peer.adverts->publish(PeerDevices::device(n, n));
    }
    AppBrowse app;
    ASSERT_TRUE(app.ok);
    ASSERT_TRUE(app.start());
    db_browse_network *net = app.network();
    ASSERT_TRUE(daved_test::step_until(
        app.runtime, [&] { return db_browse_network_get_num_devices(net) == 3; }, 20000));

    // The link goes first, so no goodbye of the responder reaches the browse.
    if (c.at_once) {
      struct Relink {
        PeerDevices *peer;
        int index;
        bool ok;
      } relink{&peer, c.index, false};
      ASSERT_EQ(daved_dns_sd_test_on_engine_thread(
                    [](void *context) {
                      auto *r = static_cast<Relink *>(context);
                      r->ok = daved_test::run_ip({"link", "del", "dvd0"}) && r->peer->relink(r->index);
                    },
                    &relink),
                0);
      ASSERT_TRUE(relink.ok);
    } else {
      ASSERT_TRUE(daved_test::run_ip({"link", "del", "dvd0"}));
      ASSERT_TRUE(daved_test::step_until(
          app.runtime, [&] { return db_browse_network_get_num_devices(net) == 0; }, 20000));
      ASSERT_TRUE(peer.relink(c.index));
    }
    peer.adverts.reset();
    peer.responder.reset();
    ASSERT_TRUE(peer.respond());
    for (int n = 4; n <= 6; ++n) {
      peer.adverts->publish(PeerDevices::device(n, n - 3));
    }
    EXPECT_TRUE(daved_test::step_until(
        app.runtime,
        [&] {
          return db_browse_network_get_num_devices(net) == 3 && app.find(PeerDevices::device(4, 1).name) &&
                 app.find(PeerDevices::device(6, 3).name);
        },
        20000));
    db_browse_stop(app.browse);
    ASSERT_TRUE(daved_test::run_ip({"link", "del", "dvd0"}));
  }
}

// The querier's multicast socket in this namespace (bound to port 5353 on
// every address), -1 when there is none.
int querier_socket() {
  struct stat own {};
  if (stat("/proc/self/ns/net", &own) != 0) {
    return -1;
  }
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != 5353 || addr.sin_addr.s_addr != htonl(INADDR_ANY)) {
      continue;
    }
    // The responder's socket of the same address lives in the peer namespace.
    const int ns = ioctl(fd, SIOCGSKNS);
    struct stat st {};
    const bool here = ns >= 0 && fstat(ns, &st) == 0 && st.st_ino == own.st_ino;
    if (ns >= 0) {
      close(ns);
    }
    if (here) {
      return fd;
    }
  }
  return -1;
}

// The querier's socket closed under it (by a fault elsewhere in the process):
// it is not polled again but opened anew, and what arrives later is heard.
TEST(BrowseEndToEnd, TheQueriersSocketClosedUnderItIsOpenedAnew) {
  PeerDevices peer;
  ASSERT_TRUE(peer.start());
  AppBrowse app;
  ASSERT_TRUE(app.ok);
  ASSERT_TRUE(app.start());
  // Closed on the querier's own thread, between two of its passes.
  ASSERT_EQ(daved_dns_sd_test_on_engine_thread(
                [](void *) {
                  const int fd = querier_socket();
                  ASSERT_GE(fd, 0);
                  close(fd);
                },
                nullptr),
            0);
  peer.adverts->publish(PeerDevices::device(1, 1));
  EXPECT_TRUE(daved_test::step_until(
      app.runtime, [&] { return db_browse_network_get_num_devices(app.network()) == 1; }, 20000));
  EXPECT_GE(querier_socket(), 0);
  db_browse_stop(app.browse);
}

}  // namespace

#ifdef DAVED_HOSTSIM_PROGRAM
#include "child_process.h"

namespace {

// As a user would: daved-hostsim --all with 22 devices, then a browse with
// the application's settings in the same namespace.
TEST(BrowseEndToEnd, DavedHostsimAllIsFoundWithTheApplicationsSettings) {
  const daved_test::ChildProcess host(
      {DAVED_HOSTSIM_PROGRAM, "--all", "--device-count", "22", "--manager-port", "18850"});
  ASSERT_TRUE(host.started());

  AppBrowse app;
  ASSERT_TRUE(app.ok);
  // The links appear a moment after the program starts; the browse follows them.
  ASSERT_TRUE(app.start());
  EXPECT_TRUE(daved_test::step_until(
      app.runtime, [&] { return db_browse_network_get_num_devices(app.network()) == 22; }, 30000));
  const db_browse_device *d = app.find("octrel-03");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->conmon.port, 8800);
  EXPECT_EQ(d->advert_flags_by_slot[0], static_cast<uint32_t>(DB_BROWSE_TYPE_CONMON_DEVICE));
}

}  // namespace
#endif
