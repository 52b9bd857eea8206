// A version-1 domain list in pages of 300 as a Domain Manager sends it, fed
// to the domain handler on the runtime's thread (no network): the time for
// the whole list, at 1,000, 10,000 and 65,535 domains. A page that costs in
// proportion to itself makes the time per domain flat.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "dapi.h"
#include "ddm_channel_session.h"

namespace {

using hostsim::DdmChannelSession;
using hostsim::DdmDomain;

constexpr unsigned kV1DomainList = 3;
constexpr unsigned kCredentialsSent = 10;
constexpr unsigned kListPaging = 11;
constexpr size_t kPageSize = 300;

std::vector<std::vector<uint8_t>> pages_of(size_t count) {
  std::vector<std::vector<uint8_t>> pages;
  for (size_t first = 0; first < count; first += kPageSize) {
    const size_t last = std::min(count, first + kPageSize);
    std::vector<DdmDomain> page(last - first);
    for (size_t i = first; i < last; ++i) {
      DdmDomain &d = page[i - first];
      d.id16 = static_cast<uint16_t>(i + 1);
      d.uuid[0] = 0x40;
      d.uuid[14] = static_cast<uint8_t>((i + 1) >> 8);
      d.uuid[15] = static_cast<uint8_t>(i + 1);
      d.name = "domain-" + std::to_string(i + 1);
      d.ptp_v1_subdomain = "_DFLT";
    }
    const uint16_t last_id = last == count ? 0xFFFF : static_cast<uint16_t>(last);
    pages.push_back(
        DdmChannelSession::v1_domain_list_packet(page, static_cast<uint16_t>(first + 1), last_id, true));
  }
  return pages;
}

void Version1PagedDomainList(benchmark::State &state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const auto pages = pages_of(count);
  for (auto _ : state) {
    state.PauseTiming();
    dapi *api = nullptr;
    if (dapi_new(&api) != AUD_SUCCESS) {
      state.SkipWithError("dapi_new failed");
      break;
    }
    daved_domain_handler *h = dapi_get_domain_handler(api);
    state.ResumeTiming();
    unsigned state_before = kCredentialsSent;
    for (const auto &p : pages) {
      daved_domain_handler_receive_frame_for_testing(h, state_before, kV1DomainList, p.data(), p.size());
      state_before = kListPaging;
    }
    state.PauseTiming();
    if (daved_domain_handler_num_available_domains(h) != count + 1) {
      state.SkipWithError("the list is not complete");
    }
    dapi_delete(api);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

}  // namespace

BENCHMARK(Version1PagedDomainList)->Arg(1000)->Arg(10000)->Arg(65535)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
