-- Demo courseware entry: joins class 1234 on the gateway named by TOVEL_DEMO_GATEWAY
-- (scripts/run.sh starts one on loopback), publishes, and logs what happens in the
-- room. The lines appear in the program's log tagged "lua".
local R = tovel_rtc.RoomService
local gateway = os.getenv('TOVEL_DEMO_GATEWAY') or 'http://127.0.0.1:8088/janus'
local user = os.getenv('TOVEL_DEMO_USER') or ('demo-' .. tostring(os.time() % 100000))

function R.OnConnect() print('demo: connected to ' .. gateway) end
function R.OnJoinRoom(roomId, me)
  print('demo: joined class ' .. roomId .. ' as ' .. me.id)
  print('demo: publishing ' .. tostring(demo_room:Publish(true, true)))
end
function R.OnMemberOpen(m, result) print('demo: stream of ' .. m.id .. ' open (' .. result .. ')') end
function R.OnMemberEnter(m) print('demo: ' .. m.id .. ' entered') end
function R.OnMemberLeave(m) print('demo: ' .. m.id .. ' left') end
function R.OnDisconnect(reason) print('demo: disconnected (' .. reason .. ')') end

print('demo: mode ' .. tostring(g_clientMode) .. ', joining class 1234 at ' .. gateway)
demo_room = R.new(user, 1234)
R.ConnectUri(gateway)
