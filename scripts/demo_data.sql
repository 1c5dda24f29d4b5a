-- Demo rows for a local run (scripts/pg.sh demo DIR loads them once).
--
-- Users (TM_USER.id):
--   alice  Alice Admin    administrator (level_ "1"), active
--   bob    Bob Builder    active, no connect-state choice
--   carol  Carol Quiet    active, set herself offline (connect_state "o")
--   dave   Dave Departed  inactive (user_state "9")
--   erin   Erin Away      active, set herself away (connect_state "a")
--
-- Login sessions (TT_SESSION.session_id; all live for a year unless noted):
--   demo-session-alice            alice, browser
--   demo-session-alice-ios        alice, iOS app (KestrovaiOS), APNs + VoIP token, push on
--   demo-session-bob              bob, browser
--   demo-session-bob-android10    bob, Android app on Android 10 (KestrovaAOS), push on
--   demo-session-bob-android7     bob, Android app on Android 7.1.2 (KestrovaAOS), push on
--   demo-session-bob-expired      bob, browser, expired a day ago
--   demo-session-carol            carol, browser
--   demo-session-dave             dave, browser (refused: inactive user)
--   demo-session-erin             erin, browser
--   demo-session-erin-ios-nopush  erin, iOS app with push turned off
--
-- Chats (TM_CHAT.id):
--   demo-room        group "Demo Room": alice (every message, manager), bob
--                    (every message), carol (every message, but offline),
--                    erin (mentions only), dave (every message, inactive)
--   demo-room-quiet  group "Quiet Room": alice (every message), erin (off)
--   demo-contact-ab  one-to-one alice and bob, both every message
--
-- Push-text choice (TMPR_CHAT_SETTING): alice "1", bob "0", erin no row.
-- Reaction notices: installation defaults all on; bob hides the icon.

INSERT INTO TM_USER (id, name_, user_state, connect_state, level_) VALUES
  ('alice', 'Alice Admin',   '0', NULL,   '1'),
  ('bob',   'Bob Builder',   '0', NULL,   '0'),
  ('carol', 'Carol Quiet',   '0', 'o',    '0'),
  ('dave',  'Dave Departed', '9', NULL,   '0'),
  ('erin',  'Erin Away',     '0', 'a',    '0');

-- sessionId in sess_data is the row id (base 36) written in decimal.
INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data, device_token, push_notification) VALUES
  ('101', 'demo-session-alice', 'alice', now() + interval '1 year',
   '{"name":"Alice Admin","userAgent":"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0","sessionId":"1297"}',
   NULL, '0'),
  ('102', 'demo-session-alice-ios', 'alice', now() + interval '1 year',
   '{"name":"Alice Admin","userAgent":"KestrovaiOS/6.8.1 (iPhone; iOS 17.1)","sessionId":"1298"}',
   'alice-apns-token,alice-voip-token', '1'),
  ('103', 'demo-session-bob', 'bob', now() + interval '1 year',
   '{"name":"Bob Builder","userAgent":"Mozilla/5.0 (Windows NT 10.0) Chrome/119.0","sessionId":"1299"}',
   NULL, '0'),
  ('104', 'demo-session-bob-android10', 'bob', now() + interval '1 year',
   '{"name":"Bob Builder","userAgent":"KestrovaAOS/6.8.1 (Linux; Android 10; Pixel 3)","sessionId":"1300"}',
   'bob-fcm-token-android10', '1'),
  ('105', 'demo-session-bob-android7', 'bob', now() + interval '1 year',
   '{"name":"Bob Builder","userAgent":"KestrovaAOS/6.8.1 (Linux; Android 7.1.2; Nexus 5X)","sessionId":"1301"}',
   'bob-fcm-token-android7', '1'),
  ('106', 'demo-session-bob-expired', 'bob', now() - interval '1 day',
   '{"name":"Bob Builder","userAgent":"Mozilla/5.0 (Windows NT 10.0) Chrome/118.0","sessionId":"1302"}',
   NULL, '0'),
  ('107', 'demo-session-carol', 'carol', now() + interval '1 year',
   '{"name":"Carol Quiet","userAgent":"Mozilla/5.0 (Macintosh) Safari/17.0","sessionId":"1303"}',
   NULL, '0'),
  ('108', 'demo-session-dave', 'dave', now() + interval '1 year',
   '{"name":"Dave Departed","userAgent":"Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0","sessionId":"1304"}',
   NULL, '0'),
  ('109', 'demo-session-erin', 'erin', now() + interval '1 year',
   '{"name":"Erin Away","userAgent":"Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0","sessionId":"1305"}',
   NULL, '0'),
  ('10a', 'demo-session-erin-ios-nopush', 'erin', now() + interval '1 year',
   '{"name":"Erin Away","userAgent":"KestrovaiOS/6.8.1 (iPad; iOS 16.6)","sessionId":"1306"}',
   'erin-apns-token', '0');

INSERT INTO TM_SETTING (db_version, full_browser_path) VALUES
  ('6.8.1.1', 'http://127.0.0.1:8080/kestrova/');

INSERT INTO TM_CHAT (id, chat_type, chat_state, name_) VALUES
  ('demo-room',       'g', '0', 'Demo Room'),
  ('demo-room-quiet', 'g', '0', 'Quiet Room'),
  ('demo-contact-ab', 'u', '0', 'Alice & Bob');

INSERT INTO TM_CHAT_MEMBER (id, sid_assign, state_, notice_by_real, permission_, unread_count, unread_system_count, unread_contact_count) VALUES
  ('demo-room',       'alice', 'a', 'o', 'm', 2, 0, 0),
  ('demo-room',       'bob',   'a', 'o', '',  5, 1, 0),
  ('demo-room',       'carol', 'a', 'o', '',  0, 0, 0),
  ('demo-room',       'erin',  'a', 'm', '',  1, 0, 0),
  ('demo-room',       'dave',  'a', 'o', '',  0, 0, 0),
  ('demo-room-quiet', 'alice', 'a', 'o', 'm', 0, 0, 0),
  ('demo-room-quiet', 'erin',  'a', 'f', '',  3, 0, 0),
  ('demo-contact-ab', 'alice', 'a', 'o', '',  0, 0, 1),
  ('demo-contact-ab', 'bob',   'a', 'o', '',  0, 0, 2);

INSERT INTO TMPR_CHAT_SETTING (user_id, allow_push_message) VALUES
  ('alice', '1'),
  ('bob',   '0');

INSERT INTO TM_REACTION_NOTICE_SETTING (use_notification, show_icon, show_chat_name, show_user_name) VALUES
  (1, 1, 1, 1);

INSERT INTO TMPR_REACTION_NOTICE_SETTING (user_id, use_notification, show_icon, show_chat_name, show_user_name) VALUES
  ('bob', NULL, 0, NULL, NULL);
