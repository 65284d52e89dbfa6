#include "catalogue.hpp"

#include <algorithm>

namespace veyra::umbra_test {
namespace {

constexpr bool kW = true;  // settable
constexpr bool kRO = false;

const std::vector<CatalogueEntry> kPlugInSelectors = {
    {fourcc("bcls"), kRO, Ref::None},     {fourcc("clas"), kRO, Ref::None}, {fourcc("stdv"), kRO, Ref::None},
    {fourcc("lmak"), kRO, Ref::Constant}, {fourcc("ownd"), kRO, Ref::None}, {fourcc("box#"), kRO, Ref::None},
    {fourcc("uidb"), kRO, Ref::None},     {fourcc("dev#"), kRO, Ref::None}, {fourcc("uidd"), kRO, Ref::None},
    {fourcc("rsrc"), kRO, Ref::Constant},
};

const std::vector<CatalogueEntry> kBoxSelectors = {
    {fourcc("bcls"), kRO, Ref::None},     {fourcc("clas"), kRO, Ref::None},     {fourcc("stdv"), kRO, Ref::None},
    {fourcc("lnam"), kW, Ref::Retained},  {fourcc("lmod"), kRO, Ref::Constant}, {fourcc("lmak"), kRO, Ref::Constant},
    {fourcc("ownd"), kRO, Ref::None},     {fourcc("iden"), kW, Ref::None},      {fourcc("snum"), kRO, Ref::Constant},
    {fourcc("fwvn"), kRO, Ref::Retained}, {fourcc("buid"), kRO, Ref::Made},     {fourcc("tran"), kRO, Ref::None},
    {fourcc("bhau"), kRO, Ref::None},     {fourcc("bhvi"), kRO, Ref::None},     {fourcc("bhmi"), kRO, Ref::None},
    {fourcc("bpro"), kRO, Ref::None},     {fourcc("bxon"), kW, Ref::None},      {fourcc("bxof"), kRO, Ref::None},
    {fourcc("bdv#"), kRO, Ref::None},
};

const std::vector<CatalogueEntry> kDeviceSelectors = {
    {fourcc("bcls"), kRO, Ref::None}, {fourcc("clas"), kRO, Ref::None},     {fourcc("stdv"), kRO, Ref::None},
    {fourcc("lnam"), kRO, Ref::Made}, {fourcc("lmak"), kRO, Ref::Constant}, {fourcc("ownd"), kRO, Ref::None},
    {fourcc("ctrl"), kRO, Ref::None}, {fourcc("uid "), kRO, Ref::Made},     {fourcc("muid"), kRO, Ref::Made},
    {fourcc("tran"), kRO, Ref::None}, {fourcc("akin"), kRO, Ref::None},     {fourcc("clkd"), kRO, Ref::None},
    {fourcc("livn"), kRO, Ref::None}, {fourcc("goin"), kRO, Ref::None},     {fourcc("dflt"), kRO, Ref::None},
    {fourcc("sflt"), kRO, Ref::None}, {fourcc("ltnc"), kRO, Ref::None},     {fourcc("stm#"), kRO, Ref::None},
    {fourcc("saft"), kRO, Ref::None}, {fourcc("nsrt"), kW, Ref::None},      {fourcc("nsr#"), kRO, Ref::None},
    {fourcc("icon"), kRO, Ref::Made}, {fourcc("hidn"), kRO, Ref::None},     {fourcc("dch2"), kRO, Ref::None},
    {fourcc("srnd"), kRO, Ref::None}, {fourcc("ring"), kRO, Ref::None},
};

const std::vector<CatalogueEntry> kStreamSelectors = {
    {fourcc("bcls"), kRO, Ref::None}, {fourcc("clas"), kRO, Ref::None}, {fourcc("stdv"), kRO, Ref::None},
    {fourcc("ownd"), kRO, Ref::None}, {fourcc("sact"), kW, Ref::None},  {fourcc("sdir"), kRO, Ref::None},
    {fourcc("term"), kRO, Ref::None}, {fourcc("schn"), kRO, Ref::None}, {fourcc("ltnc"), kRO, Ref::None},
    {fourcc("sfmt"), kW, Ref::None},  {fourcc("pft "), kW, Ref::None},  {fourcc("sfma"), kRO, Ref::None},
    {fourcc("pfta"), kRO, Ref::None},
};

std::vector<CatalogueEntry> control(std::vector<CatalogueEntry> own) {
  std::vector<CatalogueEntry> all = {
      {fourcc("bcls"), kRO, Ref::None}, {fourcc("clas"), kRO, Ref::None}, {fourcc("stdv"), kRO, Ref::None},
      {fourcc("ownd"), kRO, Ref::None}, {fourcc("cscp"), kRO, Ref::None}, {fourcc("celm"), kRO, Ref::None},
  };
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

const std::vector<CatalogueEntry> kVolumeSelectors = control({
    {fourcc("lcsv"), kW, Ref::None},
    {fourcc("lcdv"), kW, Ref::None},
    {fourcc("lcdr"), kRO, Ref::None},
    {fourcc("lcsd"), kRO, Ref::None},
    {fourcc("lcds"), kRO, Ref::None},
});
const std::vector<CatalogueEntry> kMuteSelectors = control({{fourcc("bcvl"), kW, Ref::None}});
const std::vector<CatalogueEntry> kPitchSelectors = control({{fourcc("spcv"), kW, Ref::None}});
const std::vector<CatalogueEntry> kClockSelectors = control({
    {fourcc("scci"), kW, Ref::None},
    {fourcc("scai"), kRO, Ref::None},
    {fourcc("scin"), kRO, Ref::Constant},
});
const std::vector<CatalogueEntry> kNothingSelectors;

}  // namespace

const std::vector<CatalogueEntry>& catalogueOf(AudioObjectID object) {
  switch (object) {
    case 1:
      return kPlugInSelectors;
    case 2:
      return kBoxSelectors;
    case 3:
    case 12:
      return kDeviceSelectors;
    case 4:
    case 7:
      return kStreamSelectors;
    case 5:
    case 8:
      return kVolumeSelectors;
    case 6:
    case 9:
      return kMuteSelectors;
    case 10:
      return kPitchSelectors;
    case 11:
      return kClockSelectors;
    default:
      return kNothingSelectors;
  }
}

std::vector<UInt32> allSelectors() {
  std::vector<UInt32> all;
  for (AudioObjectID object = 1; object <= 12; ++object)
    for (const auto& e : catalogueOf(object))
      if (std::find(all.begin(), all.end(), e.selector) == all.end()) all.push_back(e.selector);
  return all;
}

Qualifier::Qualifier(const Build& build, UInt32 selector) {
  if (selector == fourcc("uidb") || selector == fourcc("uidd")) {
    value_.uid = CFStringCreateWithCString(nullptr, build.deviceUID, kCFStringEncodingUTF8);
    size_ = sizeof(CFStringRef);
  } else if (selector == fourcc("scin")) {
    value_.item = 1;
    size_ = sizeof(UInt32);
  }
}

Qualifier::~Qualifier() {
  if (size_ == sizeof(CFStringRef)) CFRelease(value_.uid);
}

void releaseAnswer(const CatalogueEntry& entry, const Answer& answer) {
  if (answer.status != 0) return;
  if (entry.ref != Ref::Made && entry.ref != Ref::Retained) return;
  const CFTypeRef ref = answer.as<CFTypeRef>();
  if (ref != nullptr) CFRelease(ref);
}

}  // namespace veyra::umbra_test
