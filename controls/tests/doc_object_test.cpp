// The Document's object client: a change reported for an object of a
// loaded record marks it and its record for writing back (and nothing for
// an object no loaded record holds), and a link activated inside an object
// reaches the host as a click with a copy of the link.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controls/document/doc_object.h"
#include "controls/tests/doc_fixture.h"

namespace kelto::ctl {
namespace {

using namespace kelto::ctl::testing;

struct Heard {
  int32_t event = 0;
  bool had_item = false;
  uint32_t link_size = 0;
  std::string link_name;
  std::string data;
  ui::RECT rect{};
  intptr_t b = 0;
};
std::vector<Heard> g_heard;

intptr_t Host(intptr_t, int32_t event, intptr_t a, intptr_t b) {
  if (event != kDocEventClick && event != kDocEventDoubleClick) return 0;
  Heard h;
  h.event = event;
  h.b = b;
  if (a) {
    const auto* item = reinterpret_cast<const DocItemRecord*>(a);
    h.had_item = true;
    h.link_size = item->link.size;
    h.link_name = item->link.name;
    if (item->link.data) h.data.assign(reinterpret_cast<const char*>(item->link.data), item->link.data_length);
    h.rect = item->rect;
  }
  g_heard.push_back(h);
  return 0;
}

class DocObjectTest : public DocFixture {
 protected:
  DocObjectItem* ObjectOf(DocRecord& r) {
    for (CharRun& run : r.runs)
      if (run.object) return run.object.get();
    return nullptr;
  }
};

TEST_F(DocObjectTest, AChangeMarksTheLoadedRecordAndNothingElse) {
  static const tagNFOID id{{3, 0, 0, 0}};
  static ObjectPlacementRecord placement{};
  placement.size = sizeof placement;
  DocRecord& r = Add({Text("x"), {kFifObject, reinterpret_cast<intptr_t>(&id), reinterpret_cast<intptr_t>(&placement)}});
  DocObjectItem* item = ObjectOf(r);
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(item->client.pfnCallBack, &DocObject_ClientProc);
  EXPECT_EQ(item->client.pfnCallBack(&item->client, 2, 0, 0), 0);
  EXPECT_TRUE(item->flags & kObjUnsaved);
  EXPECT_TRUE(r.flags & kRecObjectChanged);

  // An item whose record is not loaded in the window: nothing changes.
  DocObjectItem stray;
  DocObject_InitClient(*doc_, stray);
  const uint32_t flags = r.flags;
  EXPECT_EQ(stray.client.pfnCallBack(&stray.client, 2, 0, 0), 0);
  EXPECT_EQ(stray.flags & kObjUnsaved, 0u);
  EXPECT_EQ(r.flags, flags);
  // Repainting an object that is not in the view, and unknown codes, do
  // nothing either.
  EXPECT_EQ(stray.client.pfnCallBack(&stray.client, 3, 0, 0), 0);
  EXPECT_EQ(stray.client.pfnCallBack(&stray.client, 9, 0, 0), 0);
}

TEST_F(DocObjectTest, ALinkActivatedInsideAnObjectReachesTheHostAsAClick) {
  Document_SetEventHandler(hwnd_, Host, 5);
  g_heard.clear();
  DocObjectItem item;
  DocObject_InitClient(*doc_, item);
  LinkRecord link{};
  link.size = sizeof link;
  std::strcpy(link.name, "Jump");
  const uint8_t bytes[] = {'d', 'e', 's', 't'};
  link.data = bytes;
  link.data_length = sizeof bytes;
  DocObjectLinkData data{&link, {1, 2, 30, 40}};
  item.client.pfnCallBack(&item.client, 5, reinterpret_cast<intptr_t>(&data), 7);
  item.client.pfnCallBack(&item.client, 6, 0, 8);
  ASSERT_EQ(g_heard.size(), 2u);
  EXPECT_EQ(g_heard[0].event, kDocEventClick);
  EXPECT_TRUE(g_heard[0].had_item);
  EXPECT_EQ(g_heard[0].link_size, sizeof(LinkRecord));  // the copy's fixed part
  EXPECT_EQ(g_heard[0].link_name, "Jump");
  EXPECT_EQ(g_heard[0].data, "dest");
  EXPECT_EQ(g_heard[0].rect.right, 30);
  EXPECT_EQ(g_heard[0].b, 7);
  EXPECT_EQ(g_heard[1].event, kDocEventDoubleClick);
  EXPECT_FALSE(g_heard[1].had_item);
  Document_SetEventHandler(hwnd_, nullptr, 0);
}

}  // namespace
}  // namespace kelto::ctl
