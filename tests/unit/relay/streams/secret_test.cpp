// The masking of secrets in the relay's listings and log lines.
#include "relay/modules/streams/secret.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relay/pkg/tcp/url.h"

namespace vidaro::streams {
namespace {

TEST(MaskCredentials, Texts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ffmpeg:rtsp://admin:secret@10.0.0.5:554/h264#video=mjpeg",
       "ffmpeg:rtsp://admin:***@10.0.0.5:554/h264#video=mjpeg"},
      {"rtsp://user@host/x", "rtsp://user@host/x"},
      {"rtsp://host/path@x", "rtsp://host/path@x"},
      {"rtsp://a:p@ss@host/", "rtsp://a:***@host/"},
      {"exec:ffmpeg -i rtsp://a:b@h1/x -i rtsp://c:d@h2/y",
       "exec:ffmpeg -i rtsp://a:***@h1/x -i rtsp://c:***@h2/y"},
      {"ffmpeg%3Artsp%3A%2F%2Fadmin%3Asecret%40192.0.2.1%2Fs%23video%3Dmjpeg",
       "ffmpeg%3Artsp%3A%2F%2Fadmin%3A***%40192.0.2.1%2Fs%23video%3Dmjpeg"},
      {"rtsp%3a%2f%2fu%3ap%40h", "rtsp%3a%2f%2fu%3a***%40h"},
      {"no url here: just text", "no url here: just text"},
      {"://:pw@h", "://:***@h"},
      {"tail://", "tail://"},
      // A nested address is scanned from its own "://", not after the previous authority.
      {"://rtsp://admin:pw@cam/", "://rtsp://admin:***@cam/"},
      {"http://proxy:rtsp://admin:pw@cam/ch1", "http://proxy:rtsp://admin:***@cam/ch1"},
      {"a://u@x://v:pw@h/", "a://u@x://v:***@h/"},
      // In a plain address an encoded separator belongs to the password.
      {"rtsp://admin:pa%2Fss@cam/ch1", "rtsp://admin:***@cam/ch1"},
      {"rtsp://admin:pa%3Fss@cam/ch1", "rtsp://admin:***@cam/ch1"},
      {"rtsp://admin:pa%23ss@cam/ch1", "rtsp://admin:***@cam/ch1"},
      {"rtsp://cam/x?u=http%3A%2F%2Fa%3Ab%40h", "rtsp://cam/x?u=http%3A%2F%2Fa%3A***%40h"},
      // Secrets given as options, query parameters and ICE servers' credentials.
      {"webrtc:http://ms/#format=milestone#username=admin#password=p@ss:w0rd#cameraId=7",
       "webrtc:http://ms/#format=milestone#username=admin#password=***#cameraId=7"},
      // An option's value runs to the next option, blanks included.
      {"webrtc:http://ms/#Password=a&b c", "webrtc:http://ms/#Password=***"},
      {"ffmpeg:rtsp://cam/1#password=my secret#video=mjpeg",
       "ffmpeg:rtsp://cam/1#password=***#video=mjpeg"},
      {"\"src\":\"rtsp://cam/1#pwd=a b\",\"n\":1", "\"src\":\"rtsp://cam/1#pwd=***\",\"n\":1"},
      // The usual names of cameras' passwords, in queries, options and log words.
      {"http://cam/videostream.cgi?loginuse=admin&loginpas=S3c&resolution=32",
       "http://cam/videostream.cgi?loginuse=admin&loginpas=***&resolution=32"},
      {"http://cam/a.cgi?user=u&pw=S3c&x=1&userpwd=S3c&PassPhrase=S3c",
       "http://cam/a.cgi?user=u&pw=***&x=1&userpwd=***&PassPhrase=***"},
      {"#passphrase=a b#pw=c", "#passphrase=***#pw=***"},
      {"pw=S3c next Passwd=S3c\tloginpas=S3c", "pw=*** next Passwd=***\tloginpas=***"},
      {"rtsp://cam/x?user=admin&pwd=123&channel=1", "rtsp://cam/x?user=admin&pwd=***&channel=1"},
      {"webrtc%3Ahttp%3A%2F%2Fms%2F%23password%3Dsecret%23cameraId%3D7",
       "webrtc%3Ahttp%3A%2F%2Fms%2F%23password%3D***%23cameraId%3D7"},
      {"webrtc:ws://h/ws#format=kinesis#ice_servers=[{\"urls\":[\"turn:127.0.0.1:3478\"],"
       "\"username\":\"u\",\"credential\":\"s3c\\\"ret\"}]",
       "webrtc:ws://h/ws#format=kinesis#ice_servers=[{\"urls\":[\"turn:127.0.0.1:3478\"],"
       "\"username\":\"u\",\"credential\":\"***\"}]"},
      {"{\"credential\" : \"x\", \"n\": 1}", "{\"credential\" : \"***\", \"n\": 1}"},
      {"[\"#ice_servers=[{\\\"credential\\\":\\\"x\\\"}]\"]",
       "[\"#ice_servers=[{\\\"credential\\\":\\\"***\\\"}]\"]"},  // inside a JSON text
      {"%7B%22credential%22%3A%22x%22%7D", "%7B%22credential%22%3A%22***%22%7D"},
      {"webrtc: no answer from ws://user:pass@127.0.0.1:1/ws",
       "webrtc: no answer from ws://user:***@127.0.0.1:1/ws"},
      // The header option's value, whatever the header: its main use is credentials.
      {"http://cam/snap.jpg#header=X-Api-Key:k3y#header=Cookie:session=abc#video=mjpeg",
       "http://cam/snap.jpg#header=X-Api-Key:***#header=Cookie:***#video=mjpeg"},
      {"http://cam/a#header=Authorization: Basic YWRtaW46cHc=",
       "http://cam/a#header=Authorization:***"},
      {"\"url\":\"http://cam/a#header=Authorization: Bearer t0k\",\"n\":1",
       "\"url\":\"http://cam/a#header=Authorization:***\",\"n\":1"},
      {"?src=http%3A%2F%2Fcam%2Fa%23header%3DCookie%3Asid%3D1&name=cam",
       "?src=http%3A%2F%2Fcam%2Fa%23header%3DCookie%3A***&name=cam"},
      // Keys, signatures and tokens of every usual name, presigned addresses among them.
      {"http://cam/a?key=K1&apikey=K2&api_key=K3&auth=A1&sig=S1&x=1",
       "http://cam/a?key=***&apikey=***&api_key=***&auth=***&sig=***&x=1"},
      {"https://b.s3.amazonaws.com/o.ts?X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=AKIA%2F20260101%2Fus&X-Amz-Signature=abc123"
       "&X-Amz-Security-Token=Fw%2Bz/9&X-Amz-Expires=60",
       "https://b.s3.amazonaws.com/o.ts?X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=***&X-Amz-Signature=***&X-Amz-Security-Token=***&X-Amz-Expires=60"},
      {"rtsp://cam/x?auth_token=t1&refresh_token=t2&client_secret=c&access_key=k",
       "rtsp://cam/x?auth_token=***&refresh_token=***&client_secret=***&access_key=***"},
      {"http://cam/live.flv?sid=s1&sessionid=s2&jwt=j1",
       "http://cam/live.flv?sid=***&sessionid=***&jwt=***"},
      // A query value may hold "/" and "@"; a parameter inside a path ends with its segment.
      {"http://cam/a?token=ab/cd@ef&x=1", "http://cam/a?token=***&x=1"},
      {"rtsp://cam/live&credential=x?channel=1", "rtsp://cam/live&credential=***?channel=1"},
      {"rtsp://cam/a&password=p@other/path", "rtsp://cam/a&password=***@other/path"},
      {"rtsp://cam/a&token=t;b/c", "rtsp://cam/a&token=***;b/c"},
      // A control character before the "@" is in the user information: no host holds one.
      {"rtsp://admin:Qz7xKv9\r@10.0.0.5/ch1: refused", "rtsp://admin:***@10.0.0.5/ch1: refused"},
      {"rtsp://admin:Qz7xKv9\n@10.0.0.5/ch1", "rtsp://admin:***@10.0.0.5/ch1"},
      {"rtsp://admin:Qz7\txKv9@10.0.0.5/ch1", "rtsp://admin:***@10.0.0.5/ch1"},
      {"exec/rtsp\nrtsp://admin\x01:pw\x7F@cam/", "exec/rtsp\nrtsp://admin\x01:***@cam/"},
      // A blank ends the authority: a port is no password.
      {"rtsp://cam:554 [h264 @ 0x55d0] no frame", "rtsp://cam:554 [h264 @ 0x55d0] no frame"},
      // Not secrets.
      {"rtsp://cam/x?keyframe=1&author=me&monkey=2", "rtsp://cam/x?keyframe=1&author=me&monkey=2"},
      {"http://cam/a?newpw=1&pwx=2&pw", "http://cam/a?newpw=1&pwx=2&pw"},
      {"view=pw=1 keyframe=2", "view=pw=1 keyframe=2"},
      {"rtsp://cam/x#passthrough=1#video=h264#password",
       "rtsp://cam/x#passthrough=1#video=h264#password"},
      {"{\"credentials\":\"x\"}", "{\"credentials\":\"x\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskCredentials(c.in), c.want);
  }
}

// A text cut short: the address it ends in may not have reached its "@" yet.
TEST(MaskCredentials, TextsCutShort) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"[rtsp @ 0x1] rtsp://admin:S3c", "[rtsp @ 0x1] rtsp://admin:***"},
      {"rtsp://adm", "rtsp://***"},
      {"rtsp://admin:p@ss", "rtsp://admin:***"},  // the password may hold "@"
      {"rtsp%3A%2F%2Fadmin%3AS3", "rtsp%3A%2F%2Fadmin%3A***"},
      {"rtsp://u:p@h/ rtsp://x:S3", "rtsp://u:***@h/ rtsp://x:***"},
      {"http://cam/v.cgi?loginuse=admin&loginpas=S3",
       "http://cam/v.cgi?loginuse=admin&loginpas=***"},
      {"#header=Authoriz", "#header=***"},
      // Authorities that have ended are masked as in a whole text.
      {"rtsp://admin:pw@cam/x: Conn", "rtsp://admin:***@cam/x: Conn"},
      {"rtsp://cam/x", "rtsp://cam/x"},
      {"rtsp://cam ", "rtsp://cam "},
      {"rtsp://admin:Qz7\r", "rtsp://admin:***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tcp::MaskCutCredentials(c.in), c.want);
  }
}

TEST(MaskCredentials, JsonValues) {
  auto v = nlohmann::json::parse(
      R"({"rtsp://k:v@h": [{"url": "rtsp://u:p@h/"}, {"source": "x", "n": 1}]})");
  MaskCredentials(v);
  EXPECT_EQ(v.dump(), R"({"rtsp://k:v@h":[{"url":"rtsp://u:***@h/"},{"n":1,"source":"x"}]})");
}

}  // namespace
}  // namespace vidaro::streams
