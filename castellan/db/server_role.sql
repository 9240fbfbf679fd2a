-- Login role for the servers, with only the rights their statements need.
-- Run as a superuser in the database that schema.sql set up:
--   psql -v ON_ERROR_STOP=1 -d voro -v server_role=castellan \
--        -v server_password="$PASSWORD" -f server_role.sql
-- server_role defaults to castellan. Without server_password the role gets no
-- password (set one before the servers connect over TCP); an existing role keeps
-- its password unless one is given. Safe to run again, also for a second database.

\if :{?server_role}
\else
  \set server_role castellan
\endif

-- Never hand the servers a superuser, nor quietly demote one.
SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = :'server_role' AND rolsuper) AS role_is_superuser \gset
\if :role_is_superuser
  DO $$ BEGIN RAISE EXCEPTION 'the servers'' role must not be a superuser'; END $$;
\endif

SELECT format('CREATE ROLE %I LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS', :'server_role')
  WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = :'server_role') \gexec

\if :{?server_password}
  SELECT format('ALTER ROLE %I PASSWORD %L', :'server_role', :'server_password') \gexec
\endif

SELECT format('GRANT CONNECT ON DATABASE %I TO %I', current_database(), :'server_role') \gexec
SELECT format('GRANT USAGE ON SCHEMA public TO %I', :'server_role') \gexec

-- Everything is readable.
SELECT format('GRANT SELECT ON ALL TABLES IN SCHEMA public TO %I', :'server_role') \gexec

-- Configuration: a log-in may upgrade a stored password; the two request
-- queues are emptied by the connection server.
SELECT format('GRANT UPDATE (password) ON login TO %I', :'server_role') \gexec
SELECT format('GRANT DELETE ON removelist TO %I', :'server_role') \gexec
SELECT format('GRANT UPDATE, DELETE ON modifiedac TO %I', :'server_role') \gexec

-- Live state.
SELECT format('GRANT INSERT, UPDATE, DELETE ON connclients, connrelays, connac, multiac, '
              'encoderlivecaptioners, currentlink, relayvertex, proxyendpointassignments, iopatch TO %I',
              :'server_role') \gexec

-- History.
SELECT format('GRANT INSERT ON eventlog TO %I', :'server_role') \gexec
SELECT format('GRANT INSERT, UPDATE ON captionlog TO %I', :'server_role') \gexec
