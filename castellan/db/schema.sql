-- Session database of the connection server and the relay servers.
-- Load into an empty database:   psql -v ON_ERROR_STOP=1 -1 -d voro -f schema.sql
-- then create the servers' login role with server_role.sql.
--
-- Statements of the servers name tables without quotes, so every name here is
-- folded to lower case (modifiedAC is the table modifiedac).

-- The key readers decode bytea in the escape output format, and the lost-session
-- purge compares LOCALTIMESTAMP values with current_timestamp; a fixed zone
-- without daylight saving keeps those comparisons right across clock changes.
-- Both hold for every later session of this database, whoever connects.
DO $$
BEGIN
  EXECUTE format('ALTER DATABASE %I SET bytea_output = %L', current_database(), 'escape');
  EXECUTE format('ALTER DATABASE %I SET timezone = %L', current_database(), 'UTC');
END
$$;
SET bytea_output = 'escape';
SET timezone = 'UTC';

------------------------------------------------------------------------------
-- Configuration, maintained by the account tools; the servers only read it
-- (except login.password, which a log-in may upgrade to an Argon2id hash).
------------------------------------------------------------------------------

CREATE TABLE login (
  company  text NOT NULL,
  username text NOT NULL,
  -- Account type word; may be blank-padded, readers trim trailing blanks.
  usertype text NOT NULL DEFAULT '',
  -- 32 lower-case hex digits of an unsalted MD5 digest (old accounts), or an
  -- encoded Argon2id hash beginning with "$argon2id".
  password text NOT NULL DEFAULT '',
  PRIMARY KEY (company, username)
);

-- One row per access code.
CREATE TABLE sessions (
  agency         text NOT NULL,
  accesscode     text NOT NULL,
  service        integer NOT NULL DEFAULT 1,
  broadcaster    text NOT NULL DEFAULT '',
  primaryencoder text NOT NULL DEFAULT '',
  PRIMARY KEY (agency, accesscode)
);
CREATE INDEX sessions_primary ON sessions (broadcaster, primaryencoder);

CREATE TABLE secondaryencoders (
  agency      text NOT NULL,
  accesscode  text NOT NULL,
  broadcaster text NOT NULL,
  encoder     text NOT NULL,
  PRIMARY KEY (agency, accesscode, broadcaster, encoder)
);

-- Access code sharedcode of company owner, shared with company reader.
CREATE TABLE sharedsessions (
  owner      text NOT NULL,
  sharedcode text NOT NULL,
  reader     text NOT NULL,
  PRIMARY KEY (owner, sharedcode, reader)
);

-- requestusername empty or NULL: every user of requestcompany. No key: the
-- relay choice expects one row per requester and treats more as no preference.
CREATE TABLE relaypreference (
  requestcompany  text NOT NULL,
  requestusername text,
  relaycompany    text NOT NULL,
  relayusername   text NOT NULL
);

CREATE TABLE relayexclusion (
  requestcompany text NOT NULL,
  relaycompany   text NOT NULL,
  relayusername  text NOT NULL,
  PRIMARY KEY (requestcompany, relaycompany, relayusername)
);

CREATE TABLE relayweights (
  relaycompany  text NOT NULL,
  relayusername text NOT NULL,
  weight        integer NOT NULL DEFAULT 0,
  PRIMARY KEY (relaycompany, relayusername)
);

-- ipaddr: a.b.c.d as a*16777216 + b*65536 + c*256 + d (the server list's form).
CREATE TABLE authserveraddresses (
  ipaddr   bigint NOT NULL CHECK (ipaddr BETWEEN 0 AND 4294967295),
  priority integer NOT NULL DEFAULT 0
);

-- username empty: every user of the company.
CREATE TABLE premiumaccounts (
  accountnumber integer NOT NULL,
  company       text NOT NULL,
  username      text NOT NULL DEFAULT ''
);

-- featurecode: the wire message type whose forwarding is the feature.
CREATE TABLE premiumaccountfeatures (
  accountnumber integer NOT NULL,
  featurecode   integer NOT NULL,
  PRIMARY KEY (accountnumber, featurecode)
);

-- Proxy destinations. The proxy connect order reads the columns by position
-- (0-based): 1 always, then 2-5 for a telnet proxy, 6-7 for a dial-up proxy,
-- 8-9 for a Quillon proxy. Keep the order.
CREATE TABLE namedendpoints (
  destco          text NOT NULL,  -- 0
  destname        text NOT NULL,  -- 1
  telnethost      text,           -- 2
  telnetport      text,           -- 3
  telnetusername  text,           -- 4
  telnetpassword  text,           -- 5
  dialupnumber    text,           -- 6
  dialupinit      text,           -- 7
  quillonaddress  text,           -- 8
  quillonport     text,           -- 9
  PRIMARY KEY (destco, destname)
);

CREATE TABLE marqueeevents (
  eventcode  text NOT NULL,
  company    text NOT NULL,
  accesscode text NOT NULL,
  banner     text NOT NULL DEFAULT ''
);

-- Request queues filled from outside and emptied by the connection server.
CREATE TABLE removelist (
  company  text NOT NULL,
  username text NOT NULL
);

CREATE TABLE modifiedAC (
  company    text NOT NULL,
  accesscode text NOT NULL,
  numChanges integer NOT NULL DEFAULT 1
);

------------------------------------------------------------------------------
-- Live state, written and emptied by the connection server.
------------------------------------------------------------------------------

-- One row per live session, plus the connection server's own row (flag 16),
-- which is inserted with only cid and connflags.
CREATE TABLE connclients (
  cid            integer PRIMARY KEY,
  accesscode     text NOT NULL DEFAULT '',
  organization   text NOT NULL DEFAULT '',
  username       text NOT NULL DEFAULT '',
  connflags      integer NOT NULL DEFAULT 0,
  relayid        integer NOT NULL DEFAULT 0,
  personalkey    bytea,   -- 8-byte DES key the client chose at log-in
  audiokey       bytea,   -- 8-byte DES audio key of an encoder or proxy
  aes256audiokey text,    -- 88 hex digits of AES audio key material
  lostsince      timestamp without time zone
);
CREATE INDEX connclients_login ON connclients (organization, username);
CREATE INDEX connclients_relay ON connclients (relayid);
CREATE INDEX connclients_code ON connclients (organization, accesscode);

-- Addresses as the four bytes in network order read as one little-endian
-- number (a.b.c.d is d*16777216 + c*65536 + b*256 + a); ports in host order.
CREATE TABLE connrelays (
  cid           integer PRIMARY KEY,
  ipaddr        bigint NOT NULL DEFAULT 0 CHECK (ipaddr BETWEEN 0 AND 4294967295),
  tcpport       integer NOT NULL DEFAULT 0,
  udpport       integer NOT NULL DEFAULT 0,
  sslport       integer NOT NULL DEFAULT 0,
  privateipaddr bigint NOT NULL DEFAULT 0 CHECK (privateipaddr BETWEEN 0 AND 4294967295)
);

-- Live state of each access code that has members; ids 0 (or NULL) mean none.
CREATE TABLE connac (
  agency     text NOT NULL,
  accesscode text NOT NULL,
  actcapid   integer DEFAULT 0,
  primeencid integer DEFAULT 0,
  PRIMARY KEY (agency, accesscode)
);
-- The codes an encoder serves as primary, looked up at every join.
CREATE INDEX connac_primary ON connac (primeencid);

-- Further access codes followed by one session (a monitor).
CREATE TABLE multiac (
  cid        integer NOT NULL,
  company    text NOT NULL,
  accesscode text NOT NULL,
  audio      integer NOT NULL DEFAULT 0,
  rxcmds     integer NOT NULL DEFAULT 0,
  PRIMARY KEY (cid, company, accesscode)
);

CREATE TABLE encoderlivecaptioners (
  encid    integer NOT NULL,
  service  integer NOT NULL,
  actcapid integer NOT NULL DEFAULT 0,
  PRIMARY KEY (encid, service)
);

-- Messages of class msgclass from clientfrom are delivered to clientto.
CREATE TABLE currentlink (
  clientto   integer NOT NULL,
  clientfrom integer NOT NULL,
  msgclass   integer NOT NULL
);
CREATE INDEX currentlink_from ON currentlink (clientfrom, msgclass);
-- Look-ups by clientto use currentlink_unique below: a crowd joining writes
-- every index of this table once per member pair.

-- A relay's own routes, as its connection server set them: messages of
-- class msgclass from clientfrom go to clientto. Each relay empties it at
-- start; rows are neither unique nor ordered.
CREATE TABLE iopatch (
  clientto   integer NOT NULL,
  clientfrom integer NOT NULL,
  msgclass   integer NOT NULL
);
CREATE INDEX iopatch_from ON iopatch (clientfrom, msgclass);
CREATE INDEX iopatch_to ON iopatch (clientto);

-- Relay trunks, the pair in either order; pendingsince (seconds since 1970)
-- while being set up, NULL once confirmed.
CREATE TABLE relayvertex (
  point1       integer NOT NULL,
  point2       integer NOT NULL,
  pendingsince bigint
);

-- One proxy per destination and one destination per proxy: the unique keys
-- make the loser of two concurrent assignments fail instead of doubling up.
CREATE TABLE proxyendpointassignments (
  proxyid  integer NOT NULL UNIQUE,
  destco   text NOT NULL,
  destname text NOT NULL,
  UNIQUE (destco, destname)
);

------------------------------------------------------------------------------
-- History, appended to.
------------------------------------------------------------------------------

CREATE TABLE eventlog (
  company    text NOT NULL DEFAULT '',
  accesscode text NOT NULL DEFAULT '',
  username   text NOT NULL DEFAULT '',
  eventtime  timestamp without time zone NOT NULL,
  event      text NOT NULL DEFAULT ''
);
CREATE INDEX eventlog_time ON eventlog (eventtime);

-- One row per captioning period; endtime NULL while open.
CREATE TABLE captionlog (
  enccompany  text NOT NULL,
  encusername text NOT NULL,
  capcompany  text NOT NULL,
  capusername text NOT NULL,
  starttime   timestamp without time zone NOT NULL,
  endtime     timestamp without time zone
);
CREATE INDEX captionlog_open ON captionlog (enccompany, encusername, capcompany, capusername)
  WHERE endtime IS NULL;

------------------------------------------------------------------------------
-- Uniqueness that the session, relay and access-code queries rely on.
------------------------------------------------------------------------------

-- One routing link per (to, from, class): a link inserted twice by racing
-- workers would be counted twice (listener counts) and delivered twice.
CREATE UNIQUE INDEX currentlink_unique ON currentlink (clientto, clientfrom, msgclass);

-- At most one confirmed and one pending trunk per pair of relays, whichever
-- order the pair was stored in. A pending row and the confirmed row of the
-- same pair may live side by side until the stale pending row is purged.
CREATE UNIQUE INDEX relayvertex_confirmed_pair ON relayvertex
  (LEAST(point1, point2), GREATEST(point1, point2)) WHERE pendingsince IS NULL;
CREATE UNIQUE INDEX relayvertex_pending_pair ON relayvertex
  (LEAST(point1, point2), GREATEST(point1, point2)) WHERE pendingsince IS NOT NULL;
