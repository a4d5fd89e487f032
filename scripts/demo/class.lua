-- Demo courseware entry: joins class 1234 on the gateway named by TOVEL_DEMO_GATEWAY
-- (scripts/run.sh starts one on loopback), publishes, and shows the class in the video
-- manager's windows: the own camera in window 0, then every other member's video, each
-- received as soon as the member publishes. What happens in the room is logged; the lines
-- appear in the program's log tagged "lua".
local R = tovel_rtc.RoomService
local videos = tovel_rtc.IVideoMgr:current()
local gateway = os.getenv('TOVEL_DEMO_GATEWAY') or 'http://127.0.0.1:8088/janus'
local user = os.getenv('TOVEL_DEMO_USER') or ('demo-' .. tostring(os.time() % 100000))
local myId = nil
local streams = {}  -- the streams shown, in window order: the own camera first

-- One window per stream: two windows are there from the start, more come from the list
-- layout; windows without a stream are hidden.
local function showStreams()
  if #streams >= 2 then videos:InitLayout(1, #streams) end
  for i = 0, videos:GetVideoCount() - 1 do
    local name = streams[i + 1]
    if name then videos:SetVideoName(i, name) end
    videos:SetVideoVisible(i, name ~= nil)
  end
  print('demo: showing ' .. #streams .. ' video(s): ' .. table.concat(streams, ' '))
end

local function addStream(name, first)
  for _, s in ipairs(streams) do
    if s == name then return end
  end
  table.insert(streams, first and 1 or #streams + 1, name)
  showStreams()
end

local function removeStream(name)
  for i, s in ipairs(streams) do
    if s == name then
      table.remove(streams, i)
      showStreams()
      return
    end
  end
end

function R.OnConnect() print('demo: connected to ' .. gateway) end
function R.OnJoinRoom(roomId, me)
  myId = me.id
  print('demo: joined class ' .. roomId .. ' as ' .. me.id)
  print('demo: publishing ' .. tostring(demo_room:Publish(true, true)))
  addStream(me.id, true)  -- the own camera's preview goes by the own id
end
function R.OnMemberOpen(m, result)
  print('demo: stream of ' .. m.id .. ' open (' .. result .. ')')
  -- A received stream goes by the id its subscription reports here.
  if result == 0 and m.id ~= myId then addStream(m.id) end
end
function R.OnMemberClose(m, result)
  print('demo: stream of ' .. m.id .. ' closed (' .. result .. ')')
  if m.id ~= myId then removeStream(m.id) end
end
function R.OnMemberEnter(m)
  print('demo: ' .. m.id .. ' entered')
  print('demo: receiving ' .. m.id .. ' ' .. tostring(demo_room:SubscribeMedia(m.id, true, true)))
end
function R.OnMemberLeave(m) print('demo: ' .. m.id .. ' left') end
function R.OnDisconnect(reason) print('demo: disconnected (' .. reason .. ')') end

print('demo: mode ' .. tostring(g_clientMode) .. ', joining class 1234 at ' .. gateway)
demo_room = R.new(user, 1234)
R.ConnectUri(gateway)
